#pragma once

#include <linux/uinput.h>

#include <cstdint>
#include <string>

namespace vexora {

// The descriptor through which the uinput injector reaches the kernel: the uinput
// character device in real use, opened and set up with the kernel's ioctl calls.
// A descriptor can also be adopted as an already created device; tests adopt one end
// of a socket pair and read the input_event records, since many machines (and most
// containers) have no /dev/uinput. Owns the descriptor; move-only.
class UinputDevice {
public:
    static constexpr const char* kDefaultPath = "/dev/uinput";

    explicit UinputDevice(std::string path = kDefaultPath);
    static UinputDevice adopt(int fd);
    ~UinputDevice();
    UinputDevice(UinputDevice&& other) noexcept;
    UinputDevice& operator=(UinputDevice&& other) noexcept;
    UinputDevice(const UinputDevice&) = delete;
    UinputDevice& operator=(const UinputDevice&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Opens the path write-only and non-blocking.
    bool open();
    // One UI_SET_*BIT call (UI_SET_EVBIT, UI_SET_KEYBIT, ...); the result is not needed.
    void enable(unsigned long request, int code);
    bool setup(const uinput_setup& setup);
    bool setupAbs(const uinput_abs_setup& abs);
    bool create();
    // Destroys the virtual device and closes the descriptor, when open.
    void close();
    // One input_event record with time zero, written with one write call; errors are
    // ignored (a full queue drops the event, as the kernel would).
    void write(std::uint16_t type, std::uint16_t code, std::int32_t value);

    // The system's text for the error of the last failed call.
    std::string errorText() const;
    int error() const { return error_; }

private:
    bool check(int result);

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace vexora
