// The local pane's rows and acts where names begin with U+FEFF beside the same
// name without it: the pane's model (the one the browser shows) lists each
// entry under its own name, and a rename or a removal of a row acts on exactly
// that entry (a folder's contents too), whatever its twin is called.
#include "core/transfer/NameText.h"
#include "session/files/FolderNames.h"
#include "session/files/LocalFileActions.h"
#include "session/files/LocalFileModel.h"
#include "tests/support/TestMain.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexora;

namespace {

const QString kMark = QString(QChar(0xFEFF));

QByteArray bytesOf(const QString& path) {
    return QFile::encodeName(path);
}

// Every entry under `dir`, a level deep, as "name=contents" or "name/" (the
// name's bytes read as they are, a mark shown as "<FEFF>").
QStringList tree(const QString& dir, const QString& prefix = QString()) {
    QStringList out;
    const int fd = ::open(bytesOf(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return out;
    for (const QByteArray& name : FolderNames::read(fd).value_or(QList<QByteArray>())) {
        const QString shown = prefix + NameText::decode(name).replace(kMark, "<FEFF>");
        const QByteArray path = bytesOf(dir) + '/' + name;
        struct stat st;
        if (::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out << shown + "/";
            out << tree(NameText::decode(path), shown + "/");
            continue;
        }
        QFile f(NameText::decode(path));
        out << shown + "=" + QString::fromLatin1(f.open(QIODevice::ReadOnly) ? f.readAll() : "?");
    }
    ::close(fd);
    out.sort();
    return out;
}

// "name=contents" or "name/" (a folder) as a scene's entry; "<FEFF>" is the mark.
bool make(const QString& dir, const QString& layout) {
    const QString entry = QString(layout).replace("<FEFF>", kMark);
    if (entry.endsWith('/'))
        return ::mkdir(bytesOf(dir + "/" + entry.chopped(1)).constData(), 0755) == 0;
    const qsizetype eq = entry.indexOf('=');
    QFile f(dir + "/" + entry.left(eq));
    return f.open(QIODevice::NewOnly) && f.write(entry.mid(eq + 1).toLatin1()) >= 0;
}

}  // namespace

class TestLocalPaneNames : public QObject {
    Q_OBJECT
private slots:
    void rowActsOnItsOwnEntry_data();
    void rowActsOnItsOwnEntry();
};

void TestLocalPaneNames::rowActsOnItsOwnEntry_data() {
    QTest::addColumn<QStringList>("scene");
    QTest::addColumn<QString>("row");  // the entry acted on, by its real name
    QTest::addColumn<QString>("act");  // "rename" (to "d.txt") or "remove"
    QTest::addColumn<QStringList>("after");
    const QStringList both{"<FEFF>c.txt=marked", "c.txt=plain"};
    QTest::newRow("marked beside plain: remove the marked")
        << both << "<FEFF>c.txt"
        << "remove" << QStringList{"c.txt=plain"};
    QTest::newRow("marked beside plain: rename the marked")
        << both << "<FEFF>c.txt"
        << "rename" << QStringList{"c.txt=plain", "d.txt=marked"};
    QTest::newRow("marked beside plain: remove the plain")
        << both << "c.txt"
        << "remove" << QStringList{"<FEFF>c.txt=marked"};
    QTest::newRow("marked beside plain: rename the plain")
        << both << "c.txt"
        << "rename" << QStringList{"<FEFF>c.txt=marked", "d.txt=plain"};
    QTest::newRow("marked alone: rename") << QStringList{"<FEFF>c.txt=marked"} << "<FEFF>c.txt"
                                          << "rename" << QStringList{"d.txt=marked"};
    QTest::newRow("marked folder beside a plain one: remove the marked")
        << QStringList{"<FEFF>c.txt/", "<FEFF>c.txt/<FEFF>x=marked", "<FEFF>c.txt/x=plain",
                       "c.txt/", "c.txt/x=other"}
        << "<FEFF>c.txt"
        << "remove" << QStringList{"c.txt/", "c.txt/x=other"};
    QTest::newRow("control: U+200B first beside plain: rename")
        << QStringList{QString(QChar(0x200B)) + "c.txt=zw", "c.txt=plain"}
        << QString(QChar(0x200B)) + "c.txt"
        << "rename" << QStringList{"c.txt=plain", "d.txt=zw"};
}

void TestLocalPaneNames::rowActsOnItsOwnEntry() {
    QFETCH(QStringList, scene);
    QFETCH(QString, row);
    QFETCH(QString, act);
    QFETCH(QStringList, after);
    QTemporaryDir root;
    const QString dir = root.path();
    for (const QString& layout : scene)
        QVERIFY2(make(dir, layout), qPrintable(layout));
    // Every top entry is a row of its own; the one acted on is found by its name.
    LocalFileModel model;
    const QModelIndex top = model.setRootPath(dir);
    const qsizetype entries = std::count_if(scene.cbegin(), scene.cend(), [](const QString& s) {
        return !s.section('=', 0, 0).chopped(s.endsWith('/') ? 1 : 0).contains('/');
    });
    QTRY_COMPARE(qsizetype(model.rowCount(top)), entries);
    const QString wanted = dir + "/" + QString(row).replace("<FEFF>", kMark);
    QString rowPath;
    for (int i = 0; i < model.rowCount(top); ++i) {
        if (model.filePath(model.index(i, 0, top)) == wanted)
            rowPath = wanted;
    }
    QVERIFY2(!rowPath.isEmpty(), qPrintable(row));
    const QString failure = act == "rename" ? LocalFileActions::rename(rowPath, "d.txt")
                                            : LocalFileActions::remove(rowPath);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    after.sort();
    QCOMPARE(tree(dir), after);
}

VEXORA_TEST_GUI_MAIN(TestLocalPaneNames)
#include "tst_LocalPaneNames.moc"
