// SyncStatusCapsule: the pill that shows a running or failed synchronisation (or the rate-limit cool-down)
// and asks for a retry when pressed after a failure. The caller passes the texts with each state.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>

#include "mossgate/ui/ui_guard.h"
#include "mossgate/ui/widgets/fitted_label.h"
#include "mossgate/ui/widgets/spinner_glyph.h"

namespace mossgate {

class SyncStatusCapsule : public QFrame {
    Q_OBJECT
public:
    explicit SyncStatusCapsule(QWidget* parent = nullptr);

    // "syncing" (text with a turning spinner), "failed" (text with the retry mark, pressable) and "cooldown"
    // (the syncing text alone) show the capsule; any other state, "success" among them, hides it. The
    // capsule is as wide as its text up to its maximum width; a longer text shrinks, then is elided, except
    // for `kept` (the cool-down's countdown), which always shows whole.
    void set_state(const QString& state, const QString& syncing_text, const QString& failed_text,
                   const QString& kept = QString());

    QString state() const { return state_; }
    FittedLabel* text_label() const { return text_label_; }
    SpinnerGlyph* spinner() const { return spinner_; }
    QLabel* refresh_label() const { return refresh_label_; }

signals:
    void retry_requested();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _apply_style(const QString& background, const QString& border, const QString& color);
    void _finish();

    QString state_;
    FittedLabel* text_label_;
    SpinnerGlyph* spinner_;
    QLabel* refresh_label_;
};

}  // namespace mossgate
