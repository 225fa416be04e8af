#include "media/input/UinputDevice.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vexora {

UinputDevice::UinputDevice(std::string path) : path_(std::move(path)) {}

UinputDevice UinputDevice::adopt(int fd) {
    UinputDevice device(std::string{});
    device.fd_ = fd;
    return device;
}

UinputDevice::~UinputDevice() {
    close();
}

UinputDevice::UinputDevice(UinputDevice&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

UinputDevice& UinputDevice::operator=(UinputDevice&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
    }
    return *this;
}

bool UinputDevice::check(int result) {
    if (result >= 0)
        return true;
    error_ = errno;
    return false;
}

bool UinputDevice::open() {
    close();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (!check(fd))
        return false;
    fd_ = fd;
    return true;
}

void UinputDevice::enable(unsigned long request, int code) {
    check(::ioctl(fd_, request, code));
}

bool UinputDevice::setup(const uinput_setup& setup) {
    return check(::ioctl(fd_, UI_DEV_SETUP, &setup));
}

bool UinputDevice::setupAbs(const uinput_abs_setup& abs) {
    return check(::ioctl(fd_, UI_ABS_SETUP, &abs));
}

bool UinputDevice::create() {
    return check(::ioctl(fd_, UI_DEV_CREATE));
}

void UinputDevice::close() {
    if (fd_ < 0)
        return;
    // Fails harmlessly on a descriptor that is not a uinput device.
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
    fd_ = -1;
}

void UinputDevice::write(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    if (fd_ < 0)
        return;
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    check(static_cast<int>(::write(fd_, &ev, sizeof ev)));
}

std::string UinputDevice::errorText() const {
    return std::strerror(error_);
}

}  // namespace vexora
