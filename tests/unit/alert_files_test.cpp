/*
 * Checks three things: how alert audio files are named from the description and time, the ffmpeg
 * argument list built from settings, and that write_wav stores mono 16-bit PCM that libsndfile
 * reads back sample for sample.
 */
#include "detect/alert_files.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <ctime>

#include "fakes/local_time.h"
#include "fakes/temp_dir.h"

namespace hk::detect {
namespace {

TEST(AlertFiles, NamesFollowDescriptionAndTime) {
    // The 0.75 s fraction is dropped from names. Each space becomes one underscore, so two spaces
    // give two, while hyphens stay as they are.
    double t = test::local_time(2025, 3, 7, 14, 5, 9) + 0.75;
    EXPECT_EQ(audio_path("Station 1", t, ".mp3"), "./audio/Station_1_2025_03_07_14_05_09.mp3");
    EXPECT_EQ(audio_base_name("A  B-c", t), "A__B-c_2025_03_07_14_05_09");
    EXPECT_EQ(temp_recording_path(t), "./audio/temp_recording_2025_03_07_14_05_09.wav");
}

TEST(AlertFiles, FfmpegArguments) {
    app::Settings s;
    s.mp3_bitrate = "32k";
    // Default settings turn loudnorm on with rate 11025. Turning loudnorm off removes the -af
    // pair, and -ar then follows audio_sample_rate.
    EXPECT_EQ(ffmpeg_arguments(s, "in.wav", "out.mp3"),
              (std::vector<std::string>{"ffmpeg", "-y", "-i", "in.wav", "-af", "loudnorm=I=-16.0:TP=-1.5:LRA=11.0",
                                        "-ar", "11025", "-b:a", "32k", "out.mp3"}));
    s.mp3_loudnorm_enabled = 0;
    s.audio_sample_rate = 8000;
    EXPECT_EQ(ffmpeg_arguments(s, "in.wav", "out.mp3"),
              (std::vector<std::string>{"ffmpeg", "-y", "-i", "in.wav", "-ar", "8000", "-b:a", "32k", "out.mp3"}));
}

TEST(AlertFiles, WavHoldsExactlyTheSamples) {
    test::TempDir dir;
    std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
    write_wav(dir / "x.wav", samples, 11025);
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "x.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 11025);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The test asks for 16 frames when only 6 were written, so a count of 6 proves the file holds
    // nothing extra.
    std::vector<int16_t> back(16);
    EXPECT_EQ(sf_read_short(f, back.data(), 16), 6);
    back.resize(6);
    sf_close(f);
    EXPECT_EQ(back, samples);
}

}  // namespace
}  // namespace hk::detect
