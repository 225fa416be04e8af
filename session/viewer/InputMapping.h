#pragma once

#include <QJsonObject>
#include <QString>
#include <Qt>

#include <cstdint>
#include <optional>

namespace vexora {

// The viewer's translation of local input into the wire's input messages:
// X keysyms to Windows virtual-key codes (the inverse of the host's key
// table, so what the host injects is the key that was pressed; a shifted
// symbol by its key's unshifted one), mouse buttons
// to their wire names, and the kind-specific keys of each message. Pure.
class InputMapping {
public:
    // One key message's fields.
    struct Key {
        std::uint32_t vk = 0;
        bool down = false;
        bool ext = false;  // the key belongs to the keypad
    };

    // The virtual-key code of an X keysym; none for a keysym the host could
    // not inject (shifted punctuation, keypad keys with Num Lock off, F13 up).
    static std::optional<std::uint32_t> virtualKey(std::uint32_t keysym);
    // A key event as a key message: its native keysym, else the unshifted
    // keysym of the same key (0 when unknown), so Shift+2 goes as the key "2"
    // under the Shift that went before it; none when neither has a code.
    static std::optional<Key> key(std::uint32_t keysym, std::uint32_t unshifted,
                                  Qt::KeyboardModifiers modifiers, bool down);
    // "left", "right", "middle", "x1", "x2"; any other button counts as "left".
    static QString buttonName(Qt::MouseButton button);

    // The kind and its keys; the sender adds "to", "call_id" and "t".
    static QJsonObject mouseMove(double x, double y);
    static QJsonObject mouseButton(const QString& btn, bool down);
    static QJsonObject wheel(int dx, int dy);
    static QJsonObject keyMessage(const Key& key);
    static QJsonObject setMonitor(int index);
};

}  // namespace vexora
