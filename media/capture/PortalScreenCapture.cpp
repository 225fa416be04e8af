/*
 * Drives the portal's ScreenCast handshake: CreateSession, capability properties, SelectSources,
 * Start, restore-token saving, the first stream's node and OpenPipeWireRemote's descriptor. init()
 * then hands the descriptor and node to a PortalStream, which delivers the frames. Every
 * request-style method goes through portalRequestCall, which sends a unique handle_token and waits
 * for the matching Response through a PortalRequest. Diagnostics collect as " | "-joined entries
 * until takeDiagnostics() hands them out and empties the buffer.
 */
#include "media/capture/PortalScreenCapture.h"

#include "core/App.h"
#include "media/capture/PortalRequest.h"
#include "media/capture/PortalStream.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QFile>

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kObject = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// Shared by every instance; each portalRequestCall takes the next value, so the first token is
// "vexora1".
std::atomic<int> requestCounter{0};  // process-wide: tokens must not repeat

std::string text(const QString& s) {
    return s.toStdString();
}

}  // namespace

PortalScreenCapture::PortalScreenCapture() = default;

PortalScreenCapture::~PortalScreenCapture() {
    running_ = false;
    stream_.reset();  // stops the loop thread before the stream objects go
    // Closes the remote's descriptor only if it was never handed to a stream.
    if (pipeWireFd_ >= 0)
        close(pipeWireFd_);
}

QString PortalScreenCapture::requestPath(const QString& uniqueName, const QString& token) {
    // A leading colon is dropped and every dot becomes an underscore; a name without a colon keeps
    // all its characters.
    QString sender = uniqueName.startsWith(QLatin1Char(':')) ? uniqueName.mid(1) : uniqueName;
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

uint32_t PortalScreenCapture::sourceTypesFor(uint32_t available) {
    // Asks for the monitor bit alone when it is offered, otherwise for whatever the portal lists.
    // A reported 0 (also what readPortalProperty returns on failure) becomes 1.
    if (available & 1u)
        return 1;  // monitor
    return available != 0 ? available : 1;
}

void PortalScreenCapture::setTimeoutsForTest(int createSessionMs, int userChoiceMs) {
    createSessionTimeoutMs_ = createSessionMs;
    userChoiceTimeoutMs_ = userChoiceMs;
}

// Locked because PortalStream's loop thread appends through the sink given in init().
void PortalScreenCapture::appendDiagnostic(const std::string& entry) {
    std::lock_guard<std::mutex> lock(diagnosticsMutex_);
    diagnostics_ += entry;
    diagnostics_ += " | ";
}

std::string PortalScreenCapture::takeDiagnostics() {
    std::lock_guard<std::mutex> lock(diagnosticsMutex_);
    // The exchange leaves the buffer empty, so each entry is returned once.
    return std::exchange(diagnostics_, {});
}

// Succeeds at once after a success; after a failure, each call repeats the whole handshake,
// consent included.
bool PortalScreenCapture::init() {
    if (initialised_)
        return true;
    // A failed earlier attempt may have left a stream behind; two streams must never
    // feed one object.
    stream_.reset();
    if (pipeWireFd_ >= 0) {
        close(pipeWireFd_);
        pipeWireFd_ = -1;
    }
    if (!portalHandshake())
        return false;
    stream_ = std::make_unique<PortalStream>([this](const std::string& s) { appendDiagnostic(s); });
    stream_->setMaxResolution(maxWidth_, maxHeight_);
    // Ownership of the descriptor passes to the stream: open() closes it on early failure or gives
    // it to the core, so this object must not close it again.
    const int fd = std::exchange(pipeWireFd_, -1);
    // On failure initialised_ stays false; the next init() resets the stream it leaves behind.
    if (!stream_->open(fd, nodeId_))
        return false;
    initialised_ = true;
    return true;
}

// Refuses a second start while running; initialises lazily, so the first start may block for the
// whole handshake.
bool PortalScreenCapture::start(int fps, FrameCallback onFrame) {
    if (running_)
        return false;
    if (!initialised_ && !init())
        return false;
    interval_ = intervalForFps(fps);
    running_ = true;
    stream_->start(std::move(onFrame), interval_);
    return true;
}

void PortalScreenCapture::stop() {
    // initialised_ is kept, so a later start() reuses the connected stream without a new
    // handshake.
    running_ = false;
    if (stream_)
        stream_->stop();
}

int PortalScreenCapture::width() {
    return stream_ ? stream_->width() : 0;
}

int PortalScreenCapture::height() {
    return stream_ ? stream_->height() : 0;
}

void PortalScreenCapture::setMaxResolution(int maxWidth, int maxHeight) {
    // Stored so that a stream made later by init() gets the limits as well.
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    if (stream_)
        stream_->setMaxResolution(maxWidth, maxHeight);
}

void PortalScreenCapture::setIntervalMs(int ms) {
    // The clamped value is kept and forwarded, so a later start() would replace it with the value
    // from its fps.
    interval_ = clampInterval(ms);
    if (stream_)
        stream_->setIntervalMs(interval_);
}

QVariantMap PortalScreenCapture::portalRequestCall(const QString& method,
                                                   const QList<QVariant>& arguments,
                                                   QVariantMap options, int timeoutMs, bool* ok) {
    // options is a copy, so the handle_token never reaches the caller's map.
    const QString token = QStringLiteral("vexora%1").arg(++requestCounter);
    options.insert(QStringLiteral("handle_token"), token);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The path is built from this connection's unique name, as the portal forms it.
    const QString expected = requestPath(bus.baseService(), token);

    // Subscribed before the call: the portal may answer before the call returns. The
    // any-path subscription catches a portal that answers elsewhere.
    PortalRequest request;
    const char* slot = SLOT(onResponse(uint, QVariantMap));
    bus.connect(kService, expected, kRequest, QStringLiteral("Response"), &request, slot);
    bus.connect(kService, QString(), kRequest, QStringLiteral("Response"), &request, slot);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kObject, kScreenCast, method);
    QList<QVariant> args = arguments;
    args << options;
    call.setArguments(args);
    // While the reply is awaited, the thread's event loop runs, so a Response arriving before the
    // reply is already recorded in request.
    const QDBusMessage reply = request.call(bus, call, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        appendDiagnostic(text(method) + " CALL-ERR:" + text(reply.errorName()));
        *ok = false;
        return {};
    }
    QString handle;
    if (!reply.arguments().isEmpty())
        handle = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != expected) {
        appendDiagnostic(text(method) + " PATHDIFF ret=" + text(handle));
        // The portal chose another path, so a subscription is added there too.
        bus.connect(kService, handle, kRequest, QStringLiteral("Response"), &request, slot);
    }
    // Skipped when the Response already came during call().
    if (!request.answered())
        request.waitForResponse(timeoutMs);
    // Every subscription is removed before request, their receiver, goes out of scope at return.
    bus.disconnect(kService, expected, kRequest, QStringLiteral("Response"), &request, slot);
    bus.disconnect(kService, QString(), kRequest, QStringLiteral("Response"), &request, slot);
    if (!handle.isEmpty() && handle != expected)
        bus.disconnect(kService, handle, kRequest, QStringLiteral("Response"), &request, slot);

    *ok = request.code() == 0;
    appendDiagnostic(text(method) + " code=" + std::to_string(request.code()));
    return request.results();
}

// Reads one ScreenCast property through org.freedesktop.DBus.Properties.Get. Any error or empty
// reply yields 0, so 0 stands for both "unknown" and "none".
uint32_t PortalScreenCapture::readPortalProperty(const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kObject, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call.setArguments({kScreenCast, name});
    PortalRequest exchange;
    const QDBusMessage reply = exchange.call(QDBusConnection::sessionBus(), call);
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty())
        return 0;
    // Get replies with a variant that wraps the value.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

// Runs the steps in order and stops at the first failure, logging a FAIL@ entry for the failing
// call.
bool PortalScreenCapture::portalHandshake() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        appendDiagnostic("sessionBus NOT connected");
        return false;
    }
    bool ok = false;
    QVariantMap results =
        portalRequestCall(QStringLiteral("CreateSession"), {},
                          {{QStringLiteral("session_handle_token"), QStringLiteral("vexoracap")}},
                          createSessionTimeoutMs_, &ok);
    if (!ok) {
        appendDiagnostic("FAIL@CreateSession");
        return false;
    }
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    // A QString value is read with toString(); any other value convertible to an object path is
    // read as a path.
    sessionHandle_ = handle.canConvert<QDBusObjectPath>() && handle.userType() != QMetaType::QString
                         ? handle.value<QDBusObjectPath>().path()
                         : handle.toString();
    if (sessionHandle_.isEmpty()) {
        appendDiagnostic("empty session_handle");
        return false;
    }
    // Only the last 28 characters are logged.
    appendDiagnostic("sess=" + text(sessionHandle_.right(28)));

    // These values feed only the log, except source types, which select the SelectSources "types".
    const uint32_t version = readPortalProperty(QStringLiteral("version"));
    const uint32_t cursorModes = readPortalProperty(QStringLiteral("AvailableCursorModes"));
    const uint32_t sourceTypes = readPortalProperty(QStringLiteral("AvailableSourceTypes"));
    appendDiagnostic("caps ver=" + std::to_string(version) + " cursor=" +
                     std::to_string(cursorModes) + " types=" + std::to_string(sourceTypes));

    const QVariant session = QVariant::fromValue(QDBusObjectPath(sessionHandle_));
    // SelectSources returns no needed results; only its success matters.
    portalRequestCall(QStringLiteral("SelectSources"), {session},
                      {{QStringLiteral("types"), QVariant::fromValue(sourceTypesFor(sourceTypes))}},
                      userChoiceTimeoutMs_, &ok);
    if (!ok) {
        appendDiagnostic("FAIL@SelectSources");
        return false;
    }
    results = portalRequestCall(QStringLiteral("Start"), {session, QString()}, {},
                                userChoiceTimeoutMs_, &ok);
    if (!ok) {
        appendDiagnostic("FAIL@Start");
        return false;
    }
    // Start succeeding with an empty result map is treated like a missing streams key.
    if (results.isEmpty()) {
        appendDiagnostic("no streams key");
        return false;
    }
    // Saved before the streams are checked, so the token is stored even when a later step fails.
    saveRestoreToken(results);
    return readStreams(results) && openRemote();
}

// The token lets a later session skip the dialog; it is a secret of this user.
void PortalScreenCapture::saveRestoreToken(const QVariantMap& results) {
    // Nothing is written, and an older file is left as it is, when the portal sent no token.
    const QString token = results.value(QStringLiteral("restore_token")).toString();
    if (token.isEmpty())
        return;
    const QByteArray path = QFile::encodeName(dataDir() + QStringLiteral("/screencast.token"));
    // Created for the owner only, truncated so no tail of a longer old token remains, and not
    // inherited across exec.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    fchmod(fd, 0600);  // an older file may have been made with wider rights
    const QByteArray bytes = token.toUtf8();
    qsizetype done = 0;
    // Loops over partial writes and stops at the first error or zero-byte write, which can leave
    // only part of the token in the file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
}

// streams is an array of (node id, properties) structures. Only the first node is kept; the rest
// are read just to move through the array.
bool PortalScreenCapture::readStreams(const QVariantMap& results) {
    if (!results.contains(QStringLiteral("streams"))) {
        appendDiagnostic("no streams key");
        return false;
    }
    const QDBusArgument streams = results.value(QStringLiteral("streams")).value<QDBusArgument>();
    bool first = true;
    streams.beginArray();
    while (!streams.atEnd()) {
        uint node = 0;
        QVariantMap properties;
        streams.beginStructure();
        streams >> node >> properties;
        streams.endStructure();
        if (first)
            nodeId_ = node;
        first = false;
    }
    streams.endArray();
    // first still set means the array held no entry.
    if (first) {
        appendDiagnostic("streams empty");
        return false;
    }
    appendDiagnostic("node=" + std::to_string(nodeId_));
    return true;
}

bool PortalScreenCapture::openRemote() {
    // Not a request: the descriptor comes in the reply itself, so no Response is awaited.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kObject, kScreenCast,
                                                       QStringLiteral("OpenPipeWireRemote"));
    call.setArguments({QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QVariantMap()});
    PortalRequest exchange;
    const QDBusMessage reply = exchange.call(QDBusConnection::sessionBus(), call);
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
        appendDiagnostic("FAIL@OpenPipeWireRemote");
        return false;
    }
    const QDBusUnixFileDescriptor fd =
        reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) {
        appendDiagnostic("invalid pw fd");
        return false;
    }
    // Duplicated with close-on-exec because QDBusUnixFileDescriptor closes its own copy when it is
    // destroyed; a failed duplicate leaves -1 and fails the handshake.
    pipeWireFd_ = fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    appendDiagnostic("pw_fd=" + std::to_string(pipeWireFd_));
    return pipeWireFd_ >= 0;
}

}  // namespace vexora
