#include "core/transfer/TransportGate.h"

#include "core/p2p/P2PTransport.h"

#include <QThreadPool>

namespace vexora {

void TransportGate::release(std::unique_ptr<P2PTransport> transport,
                            const std::shared_ptr<TransportGate>& gate) {
    if (gate)
        gate->close();
    if (!transport)
        return;
    transport->cancelFile();
    // The pool waits for its tasks when the application ends.
    std::shared_ptr<P2PTransport> last(transport.release());
    QThreadPool::globalInstance()->start([last] { last->stop(); });
}

}  // namespace vexora
