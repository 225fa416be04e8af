#pragma once

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vexora {

class InputInjector;
class ScreenCapture;
struct InputEvent;

// The host's input: turns the controllers' input messages into injected events.
// Only the holder of the control token steers; what this class pressed is
// remembered so that the releases can be injected when the holder changes or
// the session ends (a viewer that vanished with a key down must not leave it
// stuck). Key and button messages over the direct link arrive twice; the copy
// is dropped.
//
// Threads: GUI thread only; `lastInputMs` is also read by the capture thread.
class HostInput : public QObject {
    Q_OBJECT
public:
    // Wheel delta and typed-text bounds of one message: more work than this per
    // message is refused (the wheel is clamped, longer text is pasted).
    static constexpr std::int32_t kWheelLimit = 12000;
    static constexpr int kTypedTextLimit = 4096;
    static constexpr int kPasteDelayMs = 60;

    struct Hooks {
        std::function<QString()> holder;      // the control holder, "none" when nobody
        std::function<std::int64_t()> clock;  // steady ms
        std::function<void(const QString& line)> log;
        // The text for the primary controller when input cannot be injected.
        std::function<void(const QString& text)> notifyPrimary;
        // A monitor switch was applied: index and count.
        std::function<void(int index, int count)> monitorSwitched;
        // The whole desktop's size now, which absolute pointer positions are scaled to
        // (empty: keep the injector's). Asked at each move: games change it mid-session.
        std::function<QSize()> desktopSize;
    };

    explicit HostInput(Hooks hooks);
    ~HostInput() override;

    void setInjector(std::unique_ptr<InputInjector> injector);
    bool hasInjector() const { return injector_ != nullptr; }
    // Not owned; outlives this object or is cleared first.
    void setCapture(ScreenCapture* capture) { capture_ = capture; }

    // A signalling "input" (its "from" written by the server).
    void ingest(const QJsonObject& payload);
    // An input message from the direct link of `controller`: its "from" is set to
    // that controller whatever it says, and the second copy of a key or button
    // message is dropped.
    void ingestLinkInput(QJsonObject payload, const QString& controller);

    void mapNormalizedToScreen(double nx, double ny);
    void injectText(const QString& text, bool viaClipboard);
    // Injects the release of every key and button that is still down.
    void releaseAll();

    int monitorIndex() const { return monitorIndex_; }
    std::int64_t lastInputMs() const { return lastInputMs_.load(); }
    int heldCount() const { return int(heldKeys_.size() + heldButtons_.size()); }

    // The virtual-key code and shift flag that type `c` on a US layout; false
    // when the character cannot be typed.
    static bool typedKey(char16_t c, int* vk, bool* shift);

private:
    // The token test, then the message by kind.
    void accept(const QJsonObject& payload);
    void dispatch(const QString& kind, const QJsonObject& payload);
    void switchMonitor(const QJsonObject& payload);
    bool injectorReady(const QString& kind);
    void mouseButton(const QJsonObject& payload);
    void key(int vk, bool down);
    void paste(const QString& text);
    void inject(const InputEvent& e);

    Hooks hooks_;
    std::unique_ptr<InputInjector> injector_;
    ScreenCapture* capture_ = nullptr;
    int monitorIndex_ = 0;
    std::atomic<std::int64_t> lastInputMs_{0};
    QSet<std::int32_t> heldKeys_;
    QSet<std::int32_t> heldButtons_;
    // The last key or button message over the link, without "t" and "from": its
    // copy is the next equal one.
    QJsonObject lastLinkPress_;
};

}  // namespace vexora
