#include "session/viewer/InputMapping.h"

#include <utility>

namespace vexora {
namespace {

// Keysyms of the host's single-code rows. Shift_L, Control_L and Alt_L take
// the generic codes: the host maps the left-hand codes to the same keysyms.
constexpr std::pair<std::uint32_t, std::uint32_t> kSingleRows[] = {
    {0xFF08, 8},    // BackSpace
    {0xFF09, 9},    // Tab
    {0xFF0D, 13},   // Return
    {0xFFE1, 16},   // Shift_L
    {0xFFE2, 161},  // Shift_R
    {0xFFE3, 17},   // Control_L
    {0xFFE4, 163},  // Control_R
    {0xFFE9, 18},   // Alt_L
    {0xFFEA, 165},  // Alt_R
    {0xFF13, 19},   // Pause
    {0xFFE5, 20},   // Caps_Lock
    {0xFF1B, 27},   // Escape
    {0x20, 32},     // space
    {0xFF55, 33},   // Prior
    {0xFF56, 34},   // Next
    {0xFF57, 35},   // End
    {0xFF50, 36},   // Home
    {0xFF51, 37},   // Left
    {0xFF52, 38},   // Up
    {0xFF53, 39},   // Right
    {0xFF54, 40},   // Down
    {0xFF61, 44},   // Print
    {0xFF63, 45},   // Insert
    {0xFFFF, 46},   // Delete
    {0xFFEB, 91},   // Super_L
    {0xFFEC, 92},   // Super_R
    {0xFF67, 93},   // Menu
    {0xFFAA, 106},  // KP_Multiply
    {0xFFAB, 107},  // KP_Add
    {0xFFAD, 109},  // KP_Subtract
    {0xFFAE, 110},  // KP_Decimal
    {0xFFAF, 111},  // KP_Divide
    {0xFF7F, 144},  // Num_Lock
    {0xFF14, 145},  // Scroll_Lock
    {0x3B, 186},    // semicolon
    {0x3D, 187},    // equal
    {0x2C, 188},    // comma
    {0x2D, 189},    // minus
    {0x2E, 190},    // period
    {0x2F, 191},    // slash
    {0x60, 192},    // grave
    {0x5B, 219},    // bracketleft
    {0x5C, 220},    // backslash
    {0x5D, 221},    // bracketright
    {0x27, 222},    // apostrophe
};

constexpr std::uint32_t kKp0 = 0xFFB0;
constexpr std::uint32_t kKp9 = 0xFFB9;
constexpr std::uint32_t kF1 = 0xFFBE;
constexpr std::uint32_t kF12 = 0xFFC9;

}  // namespace

std::optional<std::uint32_t> InputMapping::virtualKey(std::uint32_t keysym) {
    if (keysym >= 0x30 && keysym <= 0x39)
        return keysym;
    if (keysym >= 0x61 && keysym <= 0x7A)
        return keysym - 32;
    if (keysym >= 0x41 && keysym <= 0x5A)
        return keysym;
    if (keysym >= kKp0 && keysym <= kKp9)
        return 96 + (keysym - kKp0);
    if (keysym >= kF1 && keysym <= kF12)
        return 112 + (keysym - kF1);
    for (const auto& [sym, vk] : kSingleRows) {
        if (sym == keysym)
            return vk;
    }
    return std::nullopt;
}

std::optional<InputMapping::Key> InputMapping::key(std::uint32_t keysym, std::uint32_t unshifted,
                                                   Qt::KeyboardModifiers modifiers, bool down) {
    // The event's own keysym first: a keypad digit with Num Lock on is the
    // key's second level, and its first (KP_Home...) has no code.
    std::optional<std::uint32_t> vk = virtualKey(keysym);
    if (!vk && unshifted != 0)
        vk = virtualKey(unshifted);
    if (!vk)
        return std::nullopt;
    return Key{*vk, down, modifiers.testFlag(Qt::KeypadModifier)};
}

QString InputMapping::buttonName(Qt::MouseButton button) {
    switch (button) {
        case Qt::RightButton:
            return QStringLiteral("right");
        case Qt::MiddleButton:
            return QStringLiteral("middle");
        case Qt::BackButton:
            return QStringLiteral("x1");
        case Qt::ForwardButton:
            return QStringLiteral("x2");
        default:
            return QStringLiteral("left");
    }
}

QJsonObject InputMapping::mouseMove(double x, double y) {
    return {{QStringLiteral("kind"), QStringLiteral("mouse_move")},
            {QStringLiteral("x"), x},
            {QStringLiteral("y"), y}};
}

QJsonObject InputMapping::mouseButton(const QString& btn, bool down) {
    return {{QStringLiteral("kind"), QStringLiteral("mouse_btn")},
            {QStringLiteral("btn"), btn},
            {QStringLiteral("down"), down}};
}

QJsonObject InputMapping::wheel(int dx, int dy) {
    return {{QStringLiteral("kind"), QStringLiteral("wheel")},
            {QStringLiteral("dx"), dx},
            {QStringLiteral("dy"), dy}};
}

QJsonObject InputMapping::keyMessage(const Key& key) {
    return {{QStringLiteral("kind"), QStringLiteral("key")},
            {QStringLiteral("vk"), static_cast<qint64>(key.vk)},
            {QStringLiteral("down"), key.down},
            {QStringLiteral("ext"), key.ext}};
}

QJsonObject InputMapping::setMonitor(int index) {
    return {{QStringLiteral("kind"), QStringLiteral("set_monitor")},
            {QStringLiteral("index"), index}};
}

}  // namespace vexora
