// G.711 against the recommendation's formulas and G.726 against ffmpeg's
// decoder on sound that ffmpeg encoded.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pipeline/audio/G711.h"
#include "pipeline/audio/G726.h"
#include "tests/pipeline/audio_support.h"
#include "tests/support/TestFolder.h"

using namespace pipeline::audio;

namespace {

// The expansion written from the recommendation's own description: A-law
// codes carry their even bits inverted, the magnitude of segment s > 0 is
// (2m + 33) * 2^(s-1) half-steps and of segment 0 is 2m + 1, in units of 8
// on a 16-bit scale. Mu-law codes are complemented, the magnitude is
// ((2m + 33) * 2^s - 33) in units of 4. Bit 7 of the line code set is a
// positive sample for both laws.
int ReferenceALaw(int code) {
    const int x = code ^ 0x55;
    const int s = (x >> 4) & 7;
    const int m = x & 15;
    const int halfSteps = s == 0 ? 2 * m + 1 : (2 * m + 33) << (s - 1);
    return (x & 0x80) ? halfSteps * 8 : -halfSteps * 8;
}

int ReferenceMuLaw(int code) {
    const int x = ~code & 0xFF;
    const int s = (x >> 4) & 7;
    const int m = x & 15;
    const int steps = ((2 * m + 33) << s) - 33;
    return (x & 0x80) ? -steps * 4 : steps * 4;
}

TEST(AudioG711, EveryCodeExpandsAsTheFormulasGive) {
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
    std::vector<int16_t> alaw(256), mulaw(256);
    EXPECT_EQ(G711ExpandALaw(codes.data(), alaw.data(), 256), 512);
    EXPECT_EQ(G711ExpandMuLaw(codes.data(), mulaw.data(), 256), 512);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(alaw[i], ReferenceALaw(i)) << "A-law code " << i;
        EXPECT_EQ(mulaw[i], ReferenceMuLaw(i)) << "mu-law code " << i;
    }
    // Known points: the A-law idle code and the extremes of both laws.
    EXPECT_EQ(G711ALawToLinear(0xD5), 8);
    EXPECT_EQ(G711ALawToLinear(0x55), -8);
    EXPECT_EQ(G711ALawToLinear(0xAA), 32256);
    EXPECT_EQ(G711MuLawToLinear(0xFF), 0);
    EXPECT_EQ(G711MuLawToLinear(0x80), 32124);
    EXPECT_EQ(G711MuLawToLinear(0x00), -32124);
}

TEST(AudioG711, CompressionInvertsExpansion) {
    for (int i = 0; i < 256; ++i) {
        const auto code = static_cast<uint8_t>(i);
        EXPECT_EQ(LinearToG711ALaw(G711ALawToLinear(code)), code) << i;
        // Mu-law has two zeros (0x7F and 0xFF); both expand to 0.
        if (code != 0x7F) {
            EXPECT_EQ(LinearToG711MuLaw(G711MuLawToLinear(code)), code) << i;
        }
    }
}

class AudioG726VsFfmpeg : public ::testing::TestWithParam<int> {};

// Not bit-exact: ffmpeg mixes the locked and unlocked scale factors before
// dropping their six fraction bits, where the recommendation's MIX block drops
// them first, so samples drift a few steps apart (the two stay near 40 dB of each
// other). A wrong table, packing or predictor update costs tens of decibels.
TEST_P(AudioG726VsFfmpeg, StaysCloseToFfmpegsDecoder) {
    const int bits = GetParam();
    testing_support::TestFolder folder;
    const std::string coded = folder.path + "/sound.g726";
    const std::string reference = folder.path + "/reference.raw";
    // A tone with noise over it, so every quantiser level and the predictor's
    // adaptation are exercised.
    ASSERT_EQ(audiotest::Run("ffmpeg -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 "
                             "-f lavfi -i anoisesrc=r=8000:a=0.2:d=2:seed=7 "
                             "-filter_complex '[0][1]amix=inputs=2' -ar 8000 -ac 1 -c:a g726le -code_size " +
                             std::to_string(bits) + " -f g726le " + coded),
              0);
    ASSERT_EQ(audiotest::Run("ffmpeg -y -f g726le -code_size " + std::to_string(bits) +
                             " -sample_rate 8000 -i " + coded + " -f s16le " + reference),
              0);
    const auto input = audiotest::ReadFile(coded);
    const auto expected = audiotest::ReadSamples(reference);
    ASSERT_FALSE(input.empty());

    G726State state;
    ASSERT_TRUE(G726Init(state, G726Output::Linear, bits));
    std::vector<int16_t> decoded(input.size() * 8 / bits + 1);
    const int written = G726Decode(state, decoded.data(), input.data(), static_cast<int>(input.size()) * 8);
    decoded.resize(written / 2);

    ASSERT_EQ(decoded.size(), expected.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        signal += double(expected[i]) * expected[i];
        noise += double(decoded[i] - expected[i]) * (decoded[i] - expected[i]);
    }
    EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 35.0);
}

// 40 kbit/s is left out: ffmpeg leaks the zero-predictor coefficients by
// 2^-8 there too, where the recommendation uses 2^-9.
INSTANTIATE_TEST_SUITE_P(CodeSizes, AudioG726VsFfmpeg, ::testing::Values(2, 3, 4));

TEST(AudioG726, WordsAreUnpackedLeastSignificantBitFirst) {
    // Three bytes hold eight 3-bit words; words 2 and 5 straddle a byte edge.
    const uint8_t packed[3] = {0b10001000, 0b11000110, 0b11111010};
    const int words[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    G726State a, b;
    ASSERT_TRUE(G726Init(a, G726Output::Linear, 3));
    ASSERT_TRUE(G726Init(b, G726Output::Linear, 3));
    int16_t fromStream[8];
    EXPECT_EQ(G726Decode(a, fromStream, packed, 24), 16);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fromStream[i], G726DecodeWord(b, words[i])) << "word " << i;
}

TEST(AudioG726, LawOutputsFollowTheLinearSignal) {
    testing_support::TestFolder folder;
    const std::string coded = folder.path + "/sound.g726";
    ASSERT_EQ(audiotest::Run("ffmpeg -y -f lavfi -i sine=frequency=300:sample_rate=8000:duration=1 "
                             "-c:a g726le -code_size 4 -f g726le " + coded),
              0);
    const auto input = audiotest::ReadFile(coded);
    const int bits = static_cast<int>(input.size()) * 8;
    for (G726Output law : {G726Output::ALaw, G726Output::MuLaw}) {
        G726State linearState, lawState;
        ASSERT_TRUE(G726Init(linearState, G726Output::Linear, 4));
        ASSERT_TRUE(G726Init(lawState, law, 4));
        std::vector<int16_t> linear(bits / 4);
        std::vector<uint8_t> codes(bits / 4);
        ASSERT_EQ(G726Decode(linearState, linear.data(), input.data(), bits), bits / 4 * 2);
        ASSERT_EQ(G726Decode(lawState, codes.data(), input.data(), bits), bits / 4);
        double signal = 0, noise = 0;
        for (size_t i = 0; i < codes.size(); ++i) {
            const int expanded = law == G726Output::ALaw ? G711ALawToLinear(codes[i]) : G711MuLawToLinear(codes[i]);
            signal += double(linear[i]) * linear[i];
            noise += double(expanded - linear[i]) * (expanded - linear[i]);
        }
        // G.711 quantisation alone keeps about 38 dB on a full tone.
        EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 30.0) << "law " << int(law);
    }
}

TEST(AudioG726, RefusesSizesOutsideTwoToFive) {
    G726State state{};
    EXPECT_FALSE(G726Init(state, G726Output::Linear, 1));
    EXPECT_FALSE(G726Init(state, G726Output::Linear, 6));
    EXPECT_TRUE(G726Init(state, G726Output::Linear, 5));
    EXPECT_EQ(state.yl, 34816);
    EXPECT_EQ(state.yu, 544);
}

}  // namespace
