// REST replies: the HTTP status (first two bytes, big-endian) and the body the
// server sent, turned into the record every caller reads.
#include "core/RestClient.h"
#include "tests/fuzz/FuzzCheck.h"

using namespace vexora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const int status = data[0] << 8 | data[1];
    const QByteArray body(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));
    const RestReply r = makeRestReply(status, body, QStringLiteral("connection refused"));
    const bool ok = status >= 200 && status <= 299;
    fuzz::check(r.status == status && r.ok == ok && r.body == body, "status and body kept");
    fuzz::check(r.error.isEmpty() == ok, "an error text exactly on failure");
    fuzz::check(r.json.isNull() || r.json.isObject() || r.json.isArray(),
                "json is an object, an array or null");
    return 0;
}
