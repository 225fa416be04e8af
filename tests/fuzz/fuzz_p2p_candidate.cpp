// The "ice" candidate payload a peer sends over signalling, as JSON text.
#include "core/p2p/P2PCandidatePayload.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QJsonDocument>

using namespace vexora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    // doc.object() is empty when the input is not a JSON object, so parse() still runs.
    const auto parsed = P2PCandidatePayload::parse(doc.object());
    for (const P2PCandidate& c : parsed.candidates) {
        // Each kept candidate must be rebuilt identically from its ip and port.
        fuzz::check(c.valid && P2PCandidate::fromDotted(c.ip, c.port) == c,
                    "only valid dotted quads are kept");
        // The results are discarded; these calls only run the code on the parsed candidates.
        c.isPrivate();
        c.toString();
    }
    // Building and parsing again must give the same candidates and resend flag.
    const auto again = P2PCandidatePayload::parse(
        P2PCandidatePayload::build(parsed.candidates, P2PCandidate(), parsed.resend));
    fuzz::check(again.candidates == parsed.candidates && again.resend == parsed.resend,
                "what was accepted reads the same when sent on");
    return 0;
}
