// LanguageSelector: the button that shows the interface language and switches it through a popup list of
// LanguageMenuItem rows, one per language.
#pragma once

#include <QEnterEvent>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QString>
#include <memory>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

class AppController;

// One row of the list: the language's name and, on the current language, a check mark.
class LanguageMenuItem : public QFrame {
    Q_OBJECT
public:
    LanguageMenuItem(const QString& language, const QString& label, QWidget* parent = nullptr);

    // Shows or hides the check mark and sets the name's weight; restyles also when nothing changed.
    void set_selected(bool selected);

    QString language() const { return language_; }
    bool is_selected() const { return selected_; }
    bool is_hovered() const { return hovered_; }
    QLabel* name_label() const { return name_label_; }
    QLabel* check_label() const { return check_label_; }

signals:
    // A left press on the row, with the row's language code.
    void clicked(const QString& language);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _apply_style();

    QString language_;
    bool selected_ = false;
    bool hovered_ = false;
    QLabel* name_label_;
    QLabel* check_label_;
};

class LanguageSelector : public QPushButton {
    Q_OBJECT
public:
    struct Language {
        QString code;
        QString label;
    };
    // The languages offered, in list order, each under its own name; the first is the fallback label.
    static const QList<Language> languages;

    // `controller` must outlive the selector.
    explicit LanguageSelector(AppController& controller, QWidget* parent = nullptr);
    ~LanguageSelector() override;

    // Shows the current language's name and moves the check mark to its row.
    void refresh();
    // Closes the list when it has been built.
    void hide_popup();

    // The label of `language`, or of the first language when it is not offered.
    static QString _label_for_language(const QString& language);

    // The list, or null until it is first opened.
    QFrame* popup() const { return popup_.get(); }
    const QHash<QString, LanguageMenuItem*>& items() const { return items_; }
    QLabel* icon_label() const { return icon_label_; }
    QLabel* current_label() const { return current_label_; }
    QLabel* arrow_label() const { return arrow_label_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _toggle_popup();
    void _show_popup();
    std::unique_ptr<QFrame> _build_popup();
    void _select_language(const QString& language);

    AppController& controller_;
    // A top-level window of its own, without a Qt parent: the selector deletes it.
    std::unique_ptr<QFrame> popup_;
    QHash<QString, LanguageMenuItem*> items_;
    QLabel* icon_label_;
    QLabel* current_label_;
    QLabel* arrow_label_;
};

}  // namespace mossgate
