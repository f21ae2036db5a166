/*
 * Converts the program's label and requester strings into what Qt widgets display. Labels pass
 * through mnemonic_text first; menu_title_text then reads the mark back with mnemonic_letter and,
 * through the caller's used string, picks letters that earlier titles left free. Requester bodies
 * become one HTML paragraph in a single pass over the characters.
 */
#include "ui/qt/text.h"

QString mnemonic_text(const char* label) {
  QString out;
  if (label == nullptr) return out;
  const QString text = QString::fromUtf8(label);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'&') {
      out += QStringLiteral("&&");
    } else if (c == u'_' && i + 1 < text.size()) {
      // A final underscore has no letter to mark, so it is kept as text: "A_" stays "A_".
      out += u'&';
    } else {
      out += c;
    }
  }
  return out;
}

QChar mnemonic_letter(const QString& qt_label) {
  for (qsizetype i = 0; i + 1 < qt_label.size(); ++i) {
    if (qt_label[i] != u'&') continue;
    if (qt_label[i + 1] == u'&') {
      // Stepping over both characters keeps "A&&B" from being read as a mark on 'B'.
      ++i;
      continue;
    }
    return qt_label[i + 1].toLower();
  }
  return {};
}

QString menu_title_text(const char* label, QString* used) {
  const QString marked = mnemonic_text(label);
  QChar letter = mnemonic_letter(marked);
  if (!letter.isNull()) {
    // A letter marked in the label is kept even if used already holds it.
    used->append(letter);
    return marked;
  }
  for (qsizetype i = 0; i < marked.size(); ++i) {
    const QChar c = marked[i];
    if (c == u'&' || !c.isLetter() || used->contains(c.toLower())) continue;
    used->append(c.toLower());
    // With 'f' already used, "File" becomes "F&ile" and 'i' joins used.
    return marked.left(i) + u'&' + marked.mid(i);
  }
  return marked;
}

QString body_rich_text(const char* body) {
  QString out = QStringLiteral("<p style=\"white-space:pre-wrap\">");
  if (body == nullptr) return out + QStringLiteral("</p>");
  const QString text = QString::fromUtf8(body);
  bool underline = false;
  bool italic = false;
  auto close_styles = [&] {
    if (italic) out += QStringLiteral("</i>");
    if (underline) out += QStringLiteral("</u>");
    italic = underline = false;
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\x1b' && i + 1 < text.size()) {
      const QChar style = text[++i];
      if (style == u'n') {
        close_styles();
      } else if (style == u'u' && !underline) {
        // Nest the tags in one fixed order so every switch closes cleanly.
        const bool was_italic = italic;
        // Underline is always the outer tag, which is why close_styles ends italic first. Italic
        // followed by underline gives "<i>a</i><u><i>b</i></u>".
        if (was_italic) out += QStringLiteral("</i>");
        out += QStringLiteral("<u>");
        if (was_italic) out += QStringLiteral("<i>");
        underline = true;
      } else if (style == u'i' && !italic) {
        out += QStringLiteral("<i>");
        italic = true;
      }
      continue;
    }
    if (c == u'\n') {
      out += QStringLiteral("<br>");
    } else if (c == u'<') {
      out += QStringLiteral("&lt;");
    } else if (c == u'>') {
      out += QStringLiteral("&gt;");
    } else if (c == u'&') {
      out += QStringLiteral("&amp;");
    } else if (c == u'\x1b') {
      // A lone escape at the end shows nothing.
    } else {
      out += c;
    }
  }
  close_styles();
  return out + QStringLiteral("</p>");
}
