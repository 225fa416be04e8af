#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vexora {

// The one way JSON goes to and comes from another program: signalling
// messages, REST bodies, control messages between peers, the test server's
// relay. Every string arrives as it was sent, whatever Unicode it holds.
//
// Qt's parser reads a string that it finds unescaped through the UTF-8
// decoder, which drops a leading U+FEFF (a byte-order mark), so a name such
// as "\ufeffc.txt" would arrive as "c.txt", another file's name. The writer
// writes every U+FEFF as the escape "\ufeff", which any JSON reader, an older
// one of ours included, takes as that character; the reader does the same
// with what an older writer sent raw. Other characters (U+FFFE, noncharacters,
// controls, lone combining marks) pass Qt's writer and reader unchanged.
class JsonWire {
public:
    static QByteArray write(const QJsonObject& object);
    static QByteArray write(const QJsonArray& array);
    static QJsonDocument read(const QByteArray& text, QJsonParseError* error = nullptr);
};

}  // namespace vexora
