// The sender's fuzz target run on its seed corpus in this build, so that the sanitizers see
// every seed (the 65-byte feedback with a huge rate among them) on each test run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/trel_sender/fuzz_trel_sender.cpp"

namespace {

TEST(TrelSenderSeeds, EverySeedRunsClean) {
    std::string file = __FILE__;
    const std::string dir = file.substr(0, file.rfind('/')) + "/../../fuzz/corpus/fuzz_trel_sender";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int seeds = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        SCOPED_TRACE(e->d_name);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++seeds;
    }
    closedir(d);
    EXPECT_GT(seeds, 0);
    p2p::net::trel::kStat = nullptr;
}

}  // namespace
