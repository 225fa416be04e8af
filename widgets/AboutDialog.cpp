/*
 * Builds a frameless, fixed-size About dialog: the gradient banner on top with a close button
 * parented to it, and a white body with the version line, the maker, two links derived from the
 * built-in server endpoint, and a log upload button. The dialog filters the banner's events to
 * keep the close button in the banner's top-right corner on resize and to move the frameless
 * window while the left button is dragged on the banner. The upload button looks up the parent
 * chain for an uploadLogToServer() method, closes the dialog once one is invoked, and otherwise
 * shows an information box.
 */
#include "widgets/AboutDialog.h"

#include "core/App.h"
#include "core/CafeConfig.h"
#include "core/Version.h"
#include "widgets/AboutBanner.h"
#include "widgets/WidgetFont.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vexora {
namespace {

constexpr int kCloseSize = 36;
constexpr int kCloseInset = 8;

// The target and the text are HTML-escaped before they go into the anchor, so quotes or angle
// brackets cannot break the markup; clicking opens the link outside the application.
QLabel* linkLabel(const QString& target, const QString& text, QWidget* parent) {
    auto* label = new QLabel(QStringLiteral("<a href=\"%1\" style=\"color:#6366F1; "
                                            "text-decoration:none;\">%2</a>")
                                 .arg(target.toHtmlEscaped(), text.toHtmlEscaped()),
                             parent);
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
    return label;
}

// Scheme, host and port of the built-in server endpoint, without a path.
QString serverOrigin() {
    // User info, path, query and fragment are dropped, leaving scheme, host and port with no
    // trailing slash, so callers append "/" or "/console/".
    const QUrl api(defaultApiBaseUrl());
    return api
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setFixedSize(540, 280);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    banner_ = new AboutBanner(this);
    // Parenting the button to the banner keeps it painted over the gradient and moving with it.
    closeButton_ = new QPushButton(QStringLiteral("×"), banner_);
    closeButton_->setFixedSize(kCloseSize, kCloseSize);
    closeButton_->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: white; border: none; font-size: 22pt; "
        "font-weight: 300; }QPushButton:hover { background: rgba(220,38,38,0.7); }"));
    // This first placement uses the banner's width before layout, so the Resize case in
    // eventFilter places the button again.
    closeButton_->move(banner_->width() - kCloseSize - kCloseInset, kCloseInset);
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::accept);
    banner_->installEventFilter(this);
    layout->addWidget(banner_);
    // With stretch 1, the body takes the height left under the fixed 78 px banner: 280 − 78 = 202.
    layout->addWidget(buildBody(), 1);
}

AboutDialog::~AboutDialog() = default;

QString AboutDialog::makerName() {
    return QStringLiteral("Vexora 网络科技有限公司");
}

QWidget* AboutDialog::buildBody() {
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("aboutBody"));
    // Its labels show the white of the body, not the window colour of the QWidget rule.
    body->setStyleSheet(
        QStringLiteral("#aboutBody { background: white; } #aboutBody QLabel { background: "
                       "transparent; }"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(28, 22, 28, 18);
    layout->setSpacing(6);

    const QString role = isAgent() ? QStringLiteral("被控端") : QStringLiteral("控制端");
    auto* version = new QLabel(
        QStringLiteral("Vexora远程控制·企业版 %1  v%2 (Linux)").arg(role, QLatin1String(kVersion)),
        body);
    // PlainText keeps the version text from being read as markup.
    version->setTextFormat(Qt::PlainText);
    setWidgetFont(version, 15, QFont::DemiBold);
    layout->addWidget(version);

    auto* maker = new QLabel(makerName(), body);
    maker->setTextFormat(Qt::PlainText);
    maker->setStyleSheet(QStringLiteral("color:#64748B;"));
    layout->addWidget(maker);

    const QString origin = serverOrigin();
    layout->addWidget(linkLabel(origin + QLatin1Char('/'), origin + QLatin1Char('/'), body));
    layout->addWidget(
        linkLabel(origin + QStringLiteral("/console/"), QStringLiteral("企业管理控制台"), body));
    layout->addStretch();

    auto* row = new QHBoxLayout;
    auto* upload = new QPushButton(QStringLiteral("上传日志"), body);
    upload->setMinimumHeight(34);
    upload->setFixedWidth(110);
    connect(upload, &QPushButton::clicked, this, &AboutDialog::requestUpload);
    row->addWidget(upload);
    row->addStretch();
    layout->addLayout(row);
    return body;
}

bool AboutDialog::eventFilter(QObject* watched, QEvent* event) {
    // Events of every other watched object go straight to the base class.
    if (watched != banner_)
        return QDialog::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Resize:
            // Keeps the button 8 px from the banner's top and right edges at any width.
            closeButton_->move(banner_->width() - kCloseSize - kCloseInset, kCloseInset);
            break;
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton)
                break;
            dragging_ = true;
            // The cursor's offset from the window's top-left is kept so the window moves without
            // jumping to the cursor.
            dragOffset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
            // The press is consumed so the banner itself never sees it.
            return true;
        }
        case QEvent::MouseMove:
            if (!dragging_)
                break;
            // Only moves made after a left press move the window.
            move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - dragOffset_);
            return true;
        case QEvent::MouseButtonRelease:
            // The release ends the drag and is then passed on.
            dragging_ = false;
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, event);
}

void AboutDialog::requestUpload() {
    // Looked up before invoking, so an ancestor without the method is passed
    // over quietly instead of through invokeMethod's warning.
    const QByteArray signature = QMetaObject::normalizedSignature("uploadLogToServer()");
    // The search walks up from the direct parent; an ancestor whose invoke fails is skipped, and
    // the first one whose invoke succeeds ends the search.
    for (QObject* o = parent(); o; o = o->parent()) {
        const int index = o->metaObject()->indexOfMethod(signature.constData());
        if (index < 0)
            continue;
        if (!o->metaObject()->method(index).invoke(o))
            continue;
        accept();
        return;
    }
    // The box is parented to the dialog, deletes itself once closed, and is opened without
    // blocking this call.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("上传日志"),
                                QStringLiteral("没有可调用的上传方法"), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace vexora
