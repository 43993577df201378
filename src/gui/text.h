// Texts between the model (bytes, lines ended by "\r\n") and Qt (UTF-16,
// lines ended by "\n"). Model texts come partly from the network and from
// file names: they are shown as UTF-8 when they are valid UTF-8 and as
// Latin-1 otherwise, so that no byte is lost to a replacement character.
#pragma once

#include <QString>
#include <string>

namespace qv::gui {

QString fromModel(const std::string& bytes);
// Also turns "\r\n" and a lone "\r" into "\n".
QString fromModelLines(const std::string& bytes);
std::string toModel(const QString& text);
// Also turns "\n" into "\r\n".
std::string toModelLines(const QString& text);

}  // namespace qv::gui
