/*
 * Checks that, once audio library messages are routed to the log, ALSA and JACK complaints appear
 * as DEBUG lines in the log and nothing reaches standard error. StderrCapture points descriptor 2
 * at a file for its lifetime, and text() puts the old descriptor back before reading the file.
 */
#include "platform/linux/audio_library_log.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <cstdio>

#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"

namespace corvane::platform {
namespace {

// Standard error redirected into a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
        std::fflush(stderr);
        // Flushing first sends anything already buffered to the real standard error; the duplicate
        // kept here is what restore() puts back.
        saved_ = dup(2);
        FILE* out = std::fopen(file.c_str(), "w");
        dup2(fileno(out), 2);
        // Closing the stream is harmless because descriptor 2 now holds its own copy of the file.
        std::fclose(out);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return testing::ScratchDir::read(file_).value_or("");
    }

private:
    void restore() {
        // saved_ is set to -1 after the first restore, so the destructor after text() does
        // nothing.
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

TEST(AudioLibraryLog, AlsaAndJackComplaintsGoToTheDebugLogNotToTheTerminal) {
    testing::ScratchDir scratch;
    testing::LogCapture log("debug");
    route_audio_library_messages_to_log();
    StderrCapture err(scratch / "stderr.txt");

    // What PortAudio's probing runs into: a device ALSA does not know, a JACK server that is not there.
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "corvane_no_such_device", SND_PCM_STREAM_CAPTURE, 0), 0);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    jack_status_t status{};
    jack_client_t* client = jack_client_open("corvane-test", JackNoStartServer, &status);
    if (client != nullptr) jack_client_close(client);

    EXPECT_EQ(err.text(), "");
    EXPECT_GE(log.count_containing("corvane_lib::audio] ALSA "), 1u);
    EXPECT_GE(log.count_containing("corvane_lib::audio] JACK: "), 1u);
    for (const auto& line : log.lines()) {
        if (line.find("corvane_lib::audio]") != std::string::npos) {
            // rfind at position 0 checks only whether the line starts with DEBUG.
            EXPECT_EQ(line.rfind("DEBUG", 0), 0u) << line;
        }
    }
}

}  // namespace
}  // namespace corvane::platform
