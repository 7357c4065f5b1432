// qovampctl's command-line parser: the input, cut at zero bytes, is the argument words after the
// program name. The parser must not fault, and leave every flag 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qovampctl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::SilenceStdout();   // usage texts
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each word in a heap block of exactly its size, so that reading past a word's end is caught.
    std::vector<std::string> texts{"qovampctl"};
    texts.emplace_back();
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0') {
            texts.emplace_back();
        } else {
            texts.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<std::unique_ptr<char[]>> words;
    std::vector<char*> argv;
    for (const std::string& text : texts) {
        words.push_back(std::make_unique<char[]>(text.size() + 1));
        std::memcpy(words.back().get(), text.c_str(), text.size() + 1);
        argv.push_back(words.back().get());
    }
    argv.push_back(nullptr);
    const CtlOptions o = processCmdLine(static_cast<int>(texts.size()), argv.data());
    qxfuzz::Require(o.status == CTL_EXIT_OK || o.status == CTL_EXIT_USAGE);
    for (u32 flag : {o.bQueryStatus, o.bQueryRtp, o.bControlDisable, o.bControlEnable,
                     o.bControlPause, o.bControlPlay, o.bControlStop, o.bControlSkipFwd,
                     o.bControlSkipBack, o.bControlConfigChanged, o.bCleanUp}) {
        qxfuzz::Require(flag <= 1);
    }
    // A refused command line asks for nothing.
    qxfuzz::Require(o.status == CTL_EXIT_OK || (o.bQueryStatus | o.bControlStop | o.bCleanUp) == 0);
    return 0;
}
