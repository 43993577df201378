#include "gui/text.h"

#include <QByteArray>
#include <QStringDecoder>

namespace qv::gui {

QString fromModel(const std::string& bytes) {
  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(view);
  if (utf8.hasError()) return QString::fromLatin1(view);
  return text;
}

QString fromModelLines(const std::string& bytes) {
  QString text = fromModel(bytes);
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

std::string toModel(const QString& text) { return text.toStdString(); }

std::string toModelLines(const QString& text) {
  QString lines = text;
  lines.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  return lines.toStdString();
}

}  // namespace qv::gui
