// The engine's audio path writes nothing: with the default logger (standard output) and every
// level let through, processing, the setters a host calls between blocks and the queries print
// nothing, even for a valid preset that takes a voice past the pitch grid on every voiced hop.
// What the log would have said is counted instead (engine_api_get_diagnostics).
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "vocoder/engine_api.h"
#include "vocoder/log.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/preset_io.h"

using namespace engine_fixture;

namespace {

// Everything written to file descriptors 1 and 2 between construction and finish().
class CapturedOutput {
public:
    CapturedOutput()
    {
        // Text already buffered by stdio must reach the real output first. Left in the buffer, it
        // would be flushed into the temporary file later and counted as output of the code under
        // test.
        std::fflush(nullptr);
        file_ = std::tmpfile();
        out_ = dup(1);
        err_ = dup(2);
        // Redirecting the descriptors rather than the streams also catches writes that bypass
        // stdio. The copies in out_ and err_ keep the original destinations open for finish().
        dup2(fileno(file_), 1);
        dup2(fileno(file_), 2);
    }
    // Restores descriptors 1 and 2 even when a failed ASSERT leaves the test before finish() is
    // called.
    ~CapturedOutput() { finish(); }
    std::string finish()
    {
        // A null file_ marks the capture as finished, so a repeated call, including the
        // destructor's, returns the same text and closes nothing twice.
        if (!file_)
            return text_;
        // Flushing has to come before the descriptors are switched back, or buffered text would go
        // to the real output and be missed here.
        std::fflush(nullptr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
        // The redirected descriptors share their file offset with file_, so it stands after the
        // last byte written and reading must start over.
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            text_.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    int out_ = -1, err_ = -1;
    std::string text_;
};

// The lead-only correction preset with every harmony step `steps` scale degrees.
std::string lead_with_harmony(int steps)
{
    const std::string path = std::string(LUMORA_SOURCE_DIR) + "/tests/engine/data/lead_correction.json";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string text;
    char buf[4096];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    if (f)
        std::fclose(f);
    cJSON* doc = cJSON_Parse(text.c_str());
    cJSON* harmony = cJSON_CreateArray();
    for (int k = 0; k < 12; ++k)
        cJSON_AddItemToArray(harmony, cJSON_CreateNumber(steps));
    // The document takes ownership of the new array and frees the old one, so deleting doc below
    // releases both. Only the first voice is changed.
    cJSON_ReplaceItemInObject(cJSON_GetArrayItem(cJSON_GetObjectItem(doc, "voices"), 0), "harmony", harmony);
    char* printed = cJSON_PrintUnformatted(doc);
    std::string out = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(doc);
    return out;
}

// A 196 Hz tone with 5 Hz vibrato of ±2 % (about 192 to 200 Hz) and eight harmonics at 1/h
// amplitude. The 0.25 scale keeps the peak below 0.25 · 2.72 = 0.68.
std::vector<float> sung(int rate, double seconds)
{
    const int n = static_cast<int>(seconds * rate);
    std::vector<float> x(static_cast<size_t>(n));
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double f0 = 196.0 * (1.0 + 0.02 * std::sin(2.0 * 3.141592653589793 * 5.0 * i / rate));
        phase += f0 / rate;
        // Phase counts cycles, and dropping whole cycles leaves each integer harmonic unchanged.
        phase -= std::floor(phase);
        double v = 0.0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(2.0 * 3.141592653589793 * h * phase) / h;
        x[static_cast<size_t>(i)] = static_cast<float>(0.25 * v);
    }
    return x;
}

}  // namespace

TEST(EngineAudioPath, PrintsNothingAndCountsWhatItWouldHaveLogged)
{
    struct Case {
        int harmony;
        bool past_grid;
    };
    for (const Case c : {Case{-30, true}, Case{-56, true}, Case{0, false}}) {
        SCOPED_TRACE(c.harmony);
        const std::string preset = lead_with_harmony(c.harmony);
        engine_ptr e = make_engine(44100, 256);
        ASSERT_TRUE(e);
        ASSERT_EQ(PRESET_LOADED, engine_api_load_preset_from_json_string(e.get(), preset.c_str()));
        engine_api_set_pitch_correction_strength(e.get(), 1.0f);
        const std::vector<float> x = sung(44100, 1.0);
        std::vector<float> in(256), l(256), r(256);

        log_set_level(0);
        CapturedOutput output;
        // Only full blocks are run: 44100 samples give 172 blocks, and the last 68 samples are
        // left out.
        for (size_t pos = 0; pos + 256 <= x.size(); pos += 256) {
            std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 256, in.begin());
            ASSERT_EQ(0, engine_api_process(e.get(), in.data(), l.data(), r.data(), 256));
            // What a host does between blocks: key, scale, tempo, strength, and the queries.
            const int step = static_cast<int>(pos / 256);
            engine_api_set_key(e.get(), &all_keys[step % PITCH_CORRECTION_KEY_COUNT]);
            engine_api_set_scale(e.get(), &all_scales[step % PITCH_CORRECTION_SCALE_COUNT]);
            engine_api_set_tempo(e.get(), 60.0f + static_cast<float>(step));
            // Strength sweeps from 0 to 1 in ten steps, both ends included.
            engine_api_set_pitch_correction_strength(e.get(), (step % 10) / 9.0f);
            (void)engine_api_get_pitch_in_midi(e.get());
            (void)engine_api_get_preset_gain(e.get());
        }
        // Ends the capture before the checks, so that a failure message reaches the real output.
        const std::string printed = output.finish();
        log_set_level(2);
        EXPECT_EQ("", printed);

        engine_api_diagnostics d;
        engine_api_get_diagnostics(e.get(), &d);
        if (c.past_grid) {
            EXPECT_GT(d.pitch_grid_clamps, 0u);
            // The reported index is the one before clamping, so it must lie outside 0 to 127, on
            // either side.
            EXPECT_TRUE(d.pitch_grid_clamp_index < 0 || d.pitch_grid_clamp_index > 127) << d.pitch_grid_clamp_index;
        } else {
            EXPECT_EQ(0u, d.pitch_grid_clamps);
        }
    }
    engine_api_diagnostics none;
    // A null engine must still fill the struct: none is uninitialised, so the zero has to come
    // from this call.
    engine_api_get_diagnostics(nullptr, &none);
    EXPECT_EQ(0u, none.pitch_grid_clamps);
}
