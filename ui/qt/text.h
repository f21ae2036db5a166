// The program's texts in Qt's forms: shortcut marks and the requester bodies' style switches.
#pragma once

#include <QString>

// "_Main" -> "&Main": an underscore marks the shortcut letter; a literal '&' stays an '&'.
QString mnemonic_text(const char* label);

// A requester body as rich text: the escape character followed by 'n', 'u' or 'i' switches
// to plain, underlined or italic; everything else is shown as it stands, line breaks and
// runs of spaces included.
QString body_rich_text(const char* body);

// The letter a '&' marks in a Qt label, lower case; a null QChar for none.
QChar mnemonic_letter(const QString& qt_label);

// A menu title with a shortcut letter: the one its '_' marks, else its first letter that
// none of used takes. The letter chosen is added to used.
QString menu_title_text(const char* label, QString* used);
