/*
 * Checks that JsonWire::write and JsonWire::read carry every string unchanged, above all a leading
 * U+FEFF, which the plain Qt reader drops as shown by the control cases. kMessages holds each
 * message shape with "@" in every string field; fill puts one sample text from samples() into all
 * of them. strings flattens a document into path and value pairs, so sent and received strings can
 * be compared one by one as UTF-8 bytes. The data function crosses every message with every
 * sample. Two further cases show that plain QJsonDocument loses exactly one leading mark, and that
 * read keeps raw marks written by older writers.
 */
#include "core/JsonWire.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace vexora;

namespace {

// The messages both programs and the server send, each string field written
// as "@": every one of them carries the sample in turn.
const char* const kMessages[][2] = {
    {"hello", R"({"type":"hello","id":"@","role":"@","version":"@"})"},
    {"call", R"({"type":"call","to":"@","from":"@","call_id":"@","mode":"@","password":"@"})"},
    {"call_response", R"({"type":"call_response","to":"@","call_id":"@","reason":"@"})"},
    {"signal", R"({"type":"signal","to":"@","kind":"@","payload":{"sdp":"@","candidates":[)"
               R"({"ip":"@","kind":"@"}],"xfer_id":1}})"},
    {"bye", R"({"type":"bye","to":"@","call_id":"@","reason":"@"})"},
    {"push_msg", R"({"type":"push_msg","to":"@","from":"@","text":"@","name":"@"})"},
    {"input", R"({"type":"input","to":"@","event":"text","text":"@","key":"@"})"},
    {"clipboard_text", R"({"type":"clipboard_text","to":"@","text":"@"})"},
    {"exec_req", R"({"type":"exec_req","to":"@","call_id":"@","cmd":"@"})"},
    {"exec_resp", R"({"type":"exec_resp","to":"@","cmd":"@","error":"@","accepted":true})"},
    {"fs_list", R"({"type":"fs_list","to":"@","path":"@"})"},
    {"fs_list_resp", R"({"type":"fs_list_resp","to":"@","path":"@","entries":[{"name":"@",)"
                     R"("dir":false,"size":5,"mtime":1},{"name":"@","dir":true}],"unlisted":0})"},
    {"fs_get", R"({"type":"fs_get","to":"@","call_id":"@","src_path":"@","dest_dir":"@"})"},
    {"fs_mkdir", R"({"type":"fs_mkdir","to":"@","call_id":"@","path":"@"})"},
    {"fs_rename", R"({"type":"fs_rename","to":"@","call_id":"@","old_path":"@","new_path":"@"})"},
    {"fs_delete", R"({"type":"fs_delete","to":"@","call_id":"@","paths":["@","@"]})"},
    {"file_xfer_start", R"({"type":"file_xfer_start","to":"@","call_id":"@","xfer_id":7,)"
                        R"("name":"@","size":5,"chunk":1024,"dest_dir":"@","p2p":true})"},
    {"file_xfer_chunk", R"({"type":"file_xfer_chunk","to":"@","xfer_id":7,"seq":0,"data":"@"})"},
    {"file_xfer_ack", R"({"type":"file_xfer_ack","to":"@","xfer_id":7,"ok":false,"error":"@"})"},
    {"file_xfer_done", R"({"type":"file_xfer_done","to":"@","xfer_id":7,"ok":true,"path":"@"})"},
    {"log_upload", R"({"type":"log_upload","to":"@","name":"@","text":"@"})"},
    {"error", R"({"type":"error","err":{"code":"@","message":"@"},"from":"@"})"},
    {"authz_notify", R"({"type":"authz_notify","device_id":"@","status":"@","reason":"@"})"},
    {"help_notify", R"({"type":"help_notify","ticket":{"id":"@","title":"@","body":"@"}})"},
    {"rest login", R"({"username":"@","password":"@","device_name":"@"})"},
    {"rest help ticket", R"({"category":"@","description":"@","contact":"@"})"},
};

// Texts that a reader might take for something else; NUL is left out (no
// name or text of ours can hold it).
QList<QPair<const char*, QString>> samples() {
    // Not by QString::fromUcs4, whose decoder drops a leading U+FEFF as well.
    const auto u = [](std::initializer_list<char32_t> cs) {
        // Builds the UTF-16 units directly: a code point above U+FFFF is split into a surrogate
        // pair, so 0x1F600 becomes D83D DE00, and U+FEFF stays as the first unit.
        QString s;
        for (char32_t c : cs) {
            if (QChar::requiresSurrogates(c))
                s.append(QChar(QChar::highSurrogate(c))).append(QChar(QChar::lowSurrogate(c)));
            else
                s += QChar(char16_t(c));
        }
        return s;
    };
    QString controls;
    // U+0001 to U+001F and then DEL: 32 characters, with NUL left out as the comment above says.
    for (char16_t c = 1; c < 0x20; ++c)
        controls += QChar(c);
    controls += QChar(0x7F);
    QString c1;
    // The C1 range U+0080 to U+009F, 32 characters.
    for (char16_t c = 0x80; c < 0xA0; ++c)
        c1 += QChar(c);
    return {
        {"U+FEFF first", u({0xFEFF}) + QStringLiteral("c.txt")},
        {"U+FEFF alone", u({0xFEFF})},
        {"U+FEFF twice first", u({0xFEFF, 0xFEFF}) + QStringLiteral("c.txt")},
        {"U+FEFF inside", QStringLiteral("x") + u({0xFEFF}) + QStringLiteral("c.txt")},
        {"U+FEFF last", QStringLiteral("c.txt") + u({0xFEFF})},
        {"U+FFFE first", u({0xFFFE}) + QStringLiteral("c.txt")},
        {"noncharacters", u({0xFDD0, 0xFDEF, 0xFFFF, 0x1FFFE, 0x10FFFF})},
        {"U+200B first", u({0x200B}) + QStringLiteral("c.txt")},
        {"lone combining mark", u({0x0301})},
        {"combining mark first", u({0x0301}) + QStringLiteral("c.txt")},
        {"controls", controls},
        {"C1 controls", c1},
        {"direction controls", u({0x202E, 0x2066, 0x200F}) + QStringLiteral("txt.exe")},
        {"escape lookalike", QStringLiteral("\\ufeffc.txt \\u0000 \\\" /")},
        {"quotes and slashes", QStringLiteral("\"a\\b/c\"")},
        {"CJK and emoji", QStringLiteral("文件") + u({0x1F600})},
        {"lone high surrogate", QString(QChar(0xD800)) + QStringLiteral("x")},
    };
}

// Replaces only strings that equal "@" exactly, at any depth of arrays and objects; numbers,
// booleans and other strings such as "text" in the input message pass through unchanged.
QJsonValue fill(const QJsonValue& v, const QString& text) {
    if (v.isString() && v.toString() == QLatin1String("@"))
        return text;
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue& e : v.toArray())
            out.append(fill(e, text));
        return out;
    }
    if (v.isObject()) {
        QJsonObject out;
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            out.insert(it.key(), fill(it.value(), text));
        return out;
    }
    return v;
}

// Every string value, in document order, with where it stands.
void strings(const QJsonValue& v, const QString& at, QList<QPair<QString, QString>>* out) {
    if (v.isString()) {
        out->append({at, v.toString()});
    } else if (v.isArray()) {
        // Array elements get their index in the path, so the candidate ip in the signal message is
        // found at ".payload.candidates[0].ip"; object keys come in QJsonObject's sorted order, so
        // equal objects list their strings alike.
        const QJsonArray a = v.toArray();
        for (int i = 0; i < a.size(); ++i)
            strings(a.at(i), at + QStringLiteral("[%1]").arg(i), out);
    } else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            strings(it.value(), at + QLatin1Char('.') + it.key(), out);
    }
}

// A template that fails to parse gives an empty object here, which is why the data function checks
// each template first.
QJsonObject message(const char* json, const QString& text) {
    return fill(QJsonDocument::fromJson(json).object(), text).toObject();
}

}  // namespace

class TestJsonWire : public QObject {
    Q_OBJECT

private slots:
    void everyStringKeepsItsBytes_data();
    void everyStringKeepsItsBytes();
    void plainQtLosesOnlyALeadingMark_data();
    void plainQtLosesOnlyALeadingMark();
    void olderWritersRawMarkIsKept();
};

void TestJsonWire::everyStringKeepsItsBytes_data() {
    QTest::addColumn<QJsonObject>("sent");
    for (const auto& m : kMessages) {
        // Each template must parse, with the message name printed on failure; otherwise its rows
        // would carry empty objects.
        QVERIFY2(!QJsonDocument::fromJson(m[1]).isNull(), m[0]);
        // Rows are named "message, sample", such as "hello, U+FEFF first": 26 messages by 17
        // samples, 442 rows.
        for (const auto& [label, text] : samples())
            QTest::addRow("%s, %s", m[0], label) << message(m[1], text);
    }
}

// Through our writer and our reader, and through our writer and a plain Qt
// reader (an older program of ours, or the server): each string arrives as
// the same UTF-16 text, and so as the same UTF-8 bytes.
void TestJsonWire::everyStringKeepsItsBytes() {
    QFETCH(QJsonObject, sent);
    const QByteArray wire = JsonWire::write(sent);
    // The UTF-8 bytes of U+FEFF appear nowhere in the written form, so a leading mark in a string
    // must reach the wire in some other spelling.
    QVERIFY2(!wire.contains("\xEF\xBB\xBF"), wire.constData());
    QList<QPair<QString, QString>> want;
    strings(sent, QString(), &want);
    QVERIFY(!want.isEmpty());
    // The same checks run on our reader and on plain QJsonDocument, as the comment above the
    // method requires.
    for (const QJsonObject& got :
         {JsonWire::read(wire).object(), QJsonDocument::fromJson(wire).object()}) {
        QList<QPair<QString, QString>> have;
        strings(got, QString(), &have);
        // Counts are compared first, so a lost or extra string fails before the indexed loop.
        QCOMPARE(have.size(), want.size());
        for (int i = 0; i < want.size(); ++i) {
            QCOMPARE(have.at(i).first, want.at(i).first);
            // Comparing hex of the UTF-8 bytes prints the differing bytes on failure, not text
            // that may show nothing.
            QCOMPARE(have.at(i).second.toUtf8().toHex(' '), want.at(i).second.toUtf8().toHex(' '));
        }
        // Whole-object equality also catches changes to numbers, booleans and keys that the string
        // list cannot see.
        QCOMPARE(got, sent);
    }
}

void TestJsonWire::plainQtLosesOnlyALeadingMark_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("lost");
    for (const auto& [label, text] : samples())
        QTest::addRow("%s", label) << text << text.startsWith(QChar(0xFEFF));
}

// The control: without our writer, Qt's own pair changes exactly the strings
// that begin with U+FEFF, which the table above would catch.
void TestJsonWire::plainQtLosesOnlyALeadingMark() {
    QFETCH(QString, text);
    QFETCH(bool, lost);
    // kMessages[16] is file_xfer_start, whose "name" field carries the sample.
    const QJsonObject sent = message(kMessages[16][1], text);
    const QJsonObject got =
        QJsonDocument::fromJson(QJsonDocument(sent).toJson(QJsonDocument::Compact)).object();
    QCOMPARE(got.value(QLatin1String("name")).toString() != text, lost);
    // Only one mark is dropped: for "U+FEFF twice first" the second mark survives, which mid(1)
    // expects.
    QCOMPARE(got.value(QLatin1String("name")).toString(), lost ? text.mid(1) : text);
}

// What an older writer sent raw reads back whole; a mark before the document
// (which Qt accepts) belongs to none of its strings.
void TestJsonWire::olderWritersRawMarkIsKept() {
    const QByteArray mark = "\xEF\xBB\xBF";
    // Raw mark bytes inside two strings, one of them in an array, as an older writer would have
    // sent them.
    const QByteArray raw = "{\"name\":\"" + mark + "c.txt\",\"paths\":[\"" + mark + "/a\"]}";
    const QJsonObject got = JsonWire::read(raw).object();
    QCOMPARE(got.value(QLatin1String("name")).toString(), QString(QChar(0xFEFF)) + "c.txt");
    QCOMPARE(got.value(QLatin1String("paths")).toArray().at(0).toString(),
             QString(QChar(0xFEFF)) + "/a");
    QCOMPARE(QJsonDocument::fromJson(raw).object().value(QLatin1String("name")).toString(),
             QStringLiteral("c.txt"));  // control: the plain reader drops it
    // A mark before the whole document is skipped, and the result equals the unmarked read.
    const QJsonObject marked = JsonWire::read(mark + raw).object();
    QCOMPARE(marked, got);
    QJsonParseError error{};
    // A mark between tokens, outside any string, is a parse error and is reported through the
    // error argument.
    QVERIFY(JsonWire::read("{\"a\":" + mark + "1}", &error).isNull());
    QVERIFY(error.error != QJsonParseError::NoError);
}

VEXORA_TEST_MAIN(TestJsonWire)
#include "tst_JsonWire.moc"
