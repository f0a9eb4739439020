// What a failed comparison shows for Qt's text types: their text, quoted as GoogleTest quotes a std::string,
// also inside the containers and optionals it prints, never their code units one by one.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace {

using ::testing::PrintToString;

TEST(QtPrinters, QtTextPrintsAsItsText) {
    const struct {
        const char* name;
        std::string printed;
        std::string expected;
    } cases[] = {
        {"a text", PrintToString(QStringLiteral("Network error")), "\"Network error\""},
        {"an empty text", PrintToString(QString()), "\"\""},
        {"a list of texts", PrintToString(QStringList{QStringLiteral("a"), QStringLiteral("b c")}),
         "{ \"a\", \"b c\" }"},
        {"an optional text", PrintToString(std::optional<QString>(QStringLiteral("x"))), "(\"x\")"},
        {"bytes with a zero", PrintToString(QByteArray("a\0b", 3)), "\"a\\0b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected) << c.name;
    // Beyond ASCII, GoogleTest shows the escaped bytes and then the text itself.
    const std::string chinese = PrintToString(QStringLiteral("简体中文"));
    EXPECT_NE(chinese.find("As Text: \"简体中文\""), std::string::npos) << chinese;
}

}  // namespace
