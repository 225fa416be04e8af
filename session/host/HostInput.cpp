/*
 * Turns controller input messages into injected events. Messages come in by `ingest` (signalling)
 * or `ingestLinkInput` (direct link) and meet in `accept`. `accept` keeps only messages whose
 * "from" equals the control holder and stamps `lastInputMs_`. It then handles a monitor switch
 * itself or, once an injector exists, `dispatch` routes the message by kind. Every key and button
 * event goes through `inject`, which records what is down so `releaseAll` can undo it. Text is
 * typed through `typedKey`'s US-layout codes, or pasted through the clipboard with a delayed
 * Ctrl+V.
 */
#include "session/host/HostInput.h"

#include "core/LogMask.h"
#include "media/capture/ScreenCapture.h"
#include "media/input/InputEvent.h"
#include "media/input/InputInjector.h"
#include "session/PeerNumber.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vexora {
namespace {

// Virtual-key codes for the paste chord and the shift that `typedKey` asks for.
constexpr std::int32_t kShift = 0x10;
constexpr std::int32_t kControl = 0x11;
constexpr std::int32_t kKeyV = 0x56;

// Both are per process, not per session: the first-input line and the
// missing-injector notice are given once (GUI thread only).
int processInputCount = 0;
bool processMissingInjectorShown = false;

// A missing or non-string value gives an empty string, so a message without "from" always fails
// the holder test in `accept`.
QString text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

// A value that `PeerNumber` does not turn into an int32, including a missing one, reads as 0.
std::int32_t peerInt(const QJsonObject& o, const char* key) {
    return PeerNumber::toInt32(o.value(QLatin1String(key))).value_or(0);
}

// Only key and button messages take part in dropping link copies; down and up messages both count.
bool isPress(const QString& kind) {
    return kind == QLatin1String("key") || kind == QLatin1String("mouse_btn");
}

struct Punctuation {
    char16_t c;
    int vk;
    bool shift;
};

// US layout: the characters beside letters, digits and white space.
constexpr Punctuation kPunctuation[] = {
    {u'!', 0x31, true},  {u'#', 0x33, true}, {u'$', 0x34, true},   {u'%', 0x35, true},
    {u'^', 0x36, true},  {u'&', 0x37, true}, {u'*', 0x38, true},   {u'(', 0x39, true},
    {u')', 0x30, true},  {u'@', 0x32, true}, {u';', 0xBA, false},  {u':', 0xBA, true},
    {u'=', 0xBB, false}, {u'+', 0xBB, true}, {u',', 0xBC, false},  {u'<', 0xBC, true},
    {u'-', 0xBD, false}, {u'_', 0xBD, true}, {u'.', 0xBE, false},  {u'>', 0xBE, true},
    {u'/', 0xBF, false}, {u'?', 0xBF, true}, {u'`', 0xC0, false},  {u'~', 0xC0, true},
    {u'[', 0xDB, false}, {u'{', 0xDB, true}, {u'\\', 0xDC, false}, {u'|', 0xDC, true},
    {u']', 0xDD, false}, {u'}', 0xDD, true}, {u'\'', 0xDE, false}, {u'"', 0xDE, true},
};

}  // namespace

HostInput::HostInput(Hooks hooks) : hooks_(std::move(hooks)) {}

HostInput::~HostInput() = default;

// The new injector starts with nothing recorded as held; the old one's records are discarded, not
// released.
void HostInput::setInjector(std::unique_ptr<InputInjector> injector) {
    injector_ = std::move(injector);
    heldKeys_.clear();
    heldButtons_.clear();
}

// Letters and digits map arithmetically, e.g. 'c' gives 2 + 0x41 = 0x43, 'C' gives 0x43 with
// shift, '7' gives 0x37. Tab, newline/return and space follow, then the punctuation table, e.g.
// '?' gives 0xBF with shift.
bool HostInput::typedKey(char16_t c, int* vk, bool* shift) {
    *shift = false;
    if (c >= u'a' && c <= u'z') {
        *vk = c - u'a' + 0x41;
        return true;
    }
    if (c >= u'A' && c <= u'Z') {
        *vk = c - u'A' + 0x41;
        *shift = true;
        return true;
    }
    if (c >= u'0' && c <= u'9') {
        *vk = c - u'0' + 0x30;
        return true;
    }
    switch (c) {
        case u'\t':
            *vk = 0x09;
            return true;
        case u'\n':
        case u'\r':
            *vk = 0x0D;
            return true;
        case u' ':
            *vk = 0x20;
            return true;
        default:
            break;
    }
    // Linear scan of the 32 table rows; the first matching character wins.
    for (const Punctuation& p : kPunctuation) {
        if (p.c == c) {
            *vk = p.vk;
            *shift = p.shift;
            return true;
        }
    }
    return false;
}

// `payload` is taken by value because "from" is overwritten here before anything compares or
// accepts it.
void HostInput::ingestLinkInput(QJsonObject payload, const QString& controller) {
    // The link belongs to one controller: what it claims to be is irrelevant.
    payload.insert(QStringLiteral("from"), controller);
    if (isPress(text(payload, "kind"))) {
        QJsonObject press = payload;
        // The stamp "t" is removed so the two copies of one press still compare equal even if
        // their times differ.
        press.remove(QStringLiteral("t"));
        // Example: press A is stored; its equal copy arrives, is dropped and clears the store; a
        // third equal message then counts as a new press.
        if (!lastLinkPress_.isEmpty() && press == lastLinkPress_) {
            lastLinkPress_ = QJsonObject();
            return;
        }
        lastLinkPress_ = press;
    }
    accept(payload);
}

// Signalling input is never checked for copies; only its presses reset the link pairing.
void HostInput::ingest(const QJsonObject& payload) {
    // A press by signalling means the link's pairing starts afresh.
    if (isPress(text(payload, "kind")))
        lastLinkPress_ = QJsonObject();
    accept(payload);
}

void HostInput::accept(const QJsonObject& payload) {
    const QString from = text(payload, "from");
    const QString holder = hooks_.holder ? hooks_.holder() : QString();
    // A null holder hook gives an empty holder, so no non-empty "from" equals it and everything is
    // dropped; "none" blocks every sender.
    if (from.isEmpty() || holder == QLatin1String("none") || from != holder)
        return;
    // Stamped before the monitor switch and before the injector check, so accepted input counts as
    // recent even when nothing can be injected.
    lastInputMs_.store(hooks_.clock());
    const QString kind = text(payload, "kind");
    if (kind == QLatin1String("set_monitor")) {
        switchMonitor(payload);
        return;
    }
    if (!injectorReady(kind))
        return;
    dispatch(kind, payload);
}

// With no injector, the notice to the log and to the primary is given once per process; every
// message is still refused. With one, the first accepted message in the process logs its kind and
// the primary screen size (0×0 without a screen).
bool HostInput::injectorReady(const QString& kind) {
    if (!injector_) {
        if (!processMissingInjectorShown) {
            processMissingInjectorShown = true;
            hooks_.log(
                QStringLiteral("⚠ ingestInput: inj_ 为空 — InputInjector 未成功创建 "
                               "(检查 XTest 扩展)；input 全部被丢弃"));
            if (hooks_.notifyPrimary)
                hooks_.notifyPrimary(
                    QStringLiteral("[屏幕共享] ⚠ Linux inj_ 为空，鼠键注入失败 (XTest 缺失)"));
        }
        return false;
    }
    if (++processInputCount == 1) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QSize size = screen ? screen->geometry().size() : QSize(0, 0);
        hooks_.log(QStringLiteral("🖱 ingestInput: 收到首个 input kind=%1, 屏幕 %2×%3")
                       .arg(clippedLogText(kind))
                       .arg(size.width())
                       .arg(size.height()));
    }
    return true;
}

// Kinds other than these five are ignored without a log.
void HostInput::dispatch(const QString& kind, const QJsonObject& payload) {
    if (kind == QLatin1String("mouse_move")) {
        mapNormalizedToScreen(payload.value(QLatin1String("x")).toDouble(0.0),
                              payload.value(QLatin1String("y")).toDouble(0.0));
    } else if (kind == QLatin1String("text")) {
        injectText(text(payload, "str"), text(payload, "via") == QLatin1String("clipboard"));
    } else if (kind == QLatin1String("mouse_btn")) {
        mouseButton(payload);
    } else if (kind == QLatin1String("wheel")) {
        InputEvent e{};
        e.type = InputEvent::Wheel;
        // Example: dy = 50000 is clamped to 12000, and -50000 to -12000, before injection.
        e.wheel = std::clamp(peerInt(payload, "dy"), -kWheelLimit, kWheelLimit);
        inject(e);
    } else if (kind == QLatin1String("key")) {
        key(peerInt(payload, "vk"), payload.value(QLatin1String("down")).toBool(false));
    }
}

// With no capture or fewer than two monitors the request is ignored and `monitorIndex_` keeps its
// value.
void HostInput::switchMonitor(const QJsonObject& payload) {
    if (!capture_)
        return;
    const int n = capture_->monitorCount();
    if (n < 2)
        return;
    const std::int32_t i = peerInt(payload, "index");
    // Wraps any index, negatives too, into 0..n-1: with n = 3, index -1 gives ((-1) + 3) % 3 = 2,
    // and index 5 gives 2.
    const int sel = ((i % n) + n) % n;
    monitorIndex_ = sel;
    capture_->selectMonitor(sel);
    hooks_.log(QStringLiteral("🖥 切换到显示器 %1/%2").arg(sel + 1).arg(n));
    if (hooks_.monitorSwitched)
        hooks_.monitorSwitched(sel, n);
}

// The pointer moves first when both x and y are present, so the press or release lands at the
// given spot; otherwise it acts where the pointer already is.
void HostInput::mouseButton(const QJsonObject& payload) {
    const QJsonValue x = payload.value(QLatin1String("x"));
    const QJsonValue y = payload.value(QLatin1String("y"));
    if (!x.isUndefined() && !y.isUndefined())
        mapNormalizedToScreen(x.toDouble(0.0), y.toDouble(0.0));
    const QString btn = text(payload, "btn");
    InputEvent e{};
    e.type = payload.value(QLatin1String("down")).toBool(false) ? InputEvent::ButtonDown
                                                                : InputEvent::ButtonUp;
    // Any other or missing "btn" means the left button.
    e.button = btn == QLatin1String("right")    ? InputEvent::kButtonRight
               : btn == QLatin1String("middle") ? InputEvent::kButtonMiddle
                                                : InputEvent::kButtonLeft;
    inject(e);
}

void HostInput::key(int vk, bool down) {
    InputEvent e{};
    e.type = down ? InputEvent::KeyDown : InputEvent::KeyUp;
    e.vk = vk;
    inject(e);
}

void HostInput::mapNormalizedToScreen(double nx, double ny) {
    if (!injector_)
        return;
    nx = std::clamp(nx, 0.0, 1.0);
    ny = std::clamp(ny, 0.0, 1.0);
    int x0 = 0;
    int y0 = 0;
    int w = 0;
    int h = 0;
    // Without a usable capture geometry, the primary screen at origin 0,0 is used, or 1920×1080
    // when there is no screen at all.
    if (!capture_ || !capture_->geometry(&x0, &y0, &w, &h) || w <= 1 || h <= 1) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        x0 = 0;
        y0 = 0;
        w = screen ? screen->geometry().width() : 1920;
        h = screen ? screen->geometry().height() : 1080;
    }
    // The desktop size is pushed to the injector at each move, before the event, so scaling
    // follows changes during the session.
    if (hooks_.desktopSize) {
        const QSize desktop = hooks_.desktopSize();
        if (desktop.width() > 0 && desktop.height() > 0)
            injector_->setScreenSize(desktop.width(), desktop.height());
    }
    InputEvent e{};
    e.type = InputEvent::PointerMove;
    // Example: nx = 0.5 on a 1920-wide monitor at x0 = 1920 gives trunc(0.5 × 1919) + 1920 = 959 +
    // 1920 = 2879.
    e.x = int(std::trunc(nx * (w - 1))) + x0;
    e.y = int(std::trunc(ny * (h - 1))) + y0;
    inject(e);
    const std::string diag = injector_->takeDiagnostics();
    if (!diag.empty())
        hooks_.log(QStringLiteral("🔬 ") + QString::fromStdString(diag));
}

// Empty text and a missing injector do nothing; clipboard requests and text over `kTypedTextLimit`
// characters are pasted whole.
void HostInput::injectText(const QString& str, bool viaClipboard) {
    if (!injector_ || str.isEmpty())
        return;
    // Typing costs four events per character: long text goes by the clipboard.
    if (viaClipboard || str.size() > kTypedTextLimit) {
        paste(str);
        return;
    }
    // Every character is mapped before any key is sent, so one untypable character pastes the
    // whole string instead of typing part of it.
    QList<std::pair<int, bool>> keys;
    keys.reserve(str.size());
    for (const QChar c : str) {
        int vk = 0;
        bool shift = false;
        if (!typedKey(c.unicode(), &vk, &shift)) {
            paste(str);
            return;
        }
        keys.append({vk, shift});
    }
    for (const auto& [vk, shift] : keys) {
        if (shift)
            key(kShift, true);
        key(vk, true);
        key(vk, false);
        if (shift)
            key(kShift, false);
    }
}

// The clipboard is set at once, while the Ctrl+V chord follows `kPasteDelayMs` later.
void HostInput::paste(const QString& str) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(str, QClipboard::Clipboard);
    // The clipboard owner must be able to answer before the paste asks for it.
    QTimer::singleShot(kPasteDelayMs, this, [this] {
        if (!injector_)
            return;
        key(kControl, true);
        key(kKeyV, true);
        key(kKeyV, false);
        key(kControl, false);
    });
}

void HostInput::releaseAll() {
    // Both sets are emptied first, even when there is no injector to send the releases.
    const QSet<std::int32_t> buttons = std::exchange(heldButtons_, {});
    const QSet<std::int32_t> keys = std::exchange(heldKeys_, {});
    if (!injector_)
        return;
    // The injector is called directly, so these releases do not touch the sets that were just
    // cleared.
    for (std::int32_t b : buttons) {
        InputEvent e{};
        e.type = InputEvent::ButtonUp;
        e.button = b;
        injector_->inject(e);
    }
    for (std::int32_t vk : keys) {
        InputEvent e{};
        e.type = InputEvent::KeyUp;
        e.vk = vk;
        injector_->inject(e);
    }
    if (!buttons.isEmpty() || !keys.isEmpty())
        hooks_.log(QStringLiteral("⌨ 释放残留按键 %1 个、鼠标键 %2 个")
                       .arg(keys.size())
                       .arg(buttons.size()));
}

// The sets record state before injection; being sets, a repeated down is held once, and an up for
// a key that was never recorded changes nothing.
void HostInput::inject(const InputEvent& e) {
    if (!injector_)
        return;
    switch (e.type) {
        case InputEvent::KeyDown:
            heldKeys_.insert(e.vk);
            break;
        case InputEvent::KeyUp:
            heldKeys_.remove(e.vk);
            break;
        case InputEvent::ButtonDown:
            heldButtons_.insert(e.button);
            break;
        case InputEvent::ButtonUp:
            heldButtons_.remove(e.button);
            break;
        default:
            break;
    }
    injector_->inject(e);
}

}  // namespace vexora
