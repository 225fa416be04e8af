/*
 * Move assignment and reset both close the held descriptor before taking another.
 */
#include "core/UniqueFd.h"

#include <unistd.h>

namespace vexora {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor it keeps.
    if (this != &other)
        reset(std::exchange(other.fd_, -1));
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

}  // namespace vexora
