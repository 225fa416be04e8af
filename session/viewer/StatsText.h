#pragma once

#include <QString>

namespace vexora {

// The toolbar's statistics text (rich text): picture size, frame rate, media
// rate, round trip, the last input-to-picture delay and a dot coloured by the
// path: green direct, blue through the UDP relay, amber when the picture comes
// through signalling, grey when nothing comes.
class StatsText {
public:
    struct Figures {
        int frameWidth = 0;
        int frameHeight = 0;
        int fps = 0;
        int kbytesPerSecond = 0;
        int displayRttMs = 0;
        int latencyLastMs = -1;  // -1: no sample yet
        bool p2pConnected = false;
        bool viaRelay = false;  // the connected link goes through the UDP relay
    };

    static QString format(const Figures& f);
    static QString linkColour(const Figures& f);
};

}  // namespace vexora
