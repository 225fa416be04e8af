#include "installer/worker/Worker.h"

#include <exception>
#include <iostream>

// Every failure ends here after the staging directory has been removed.
int main(int argc, char** argv) {
    try {
        return vexora::Worker::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "VEXORA_ERROR: " << e.what() << '\n' << std::flush;
        return 1;
    }
}
