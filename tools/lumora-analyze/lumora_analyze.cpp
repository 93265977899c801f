// lumora-analyze: the engine's analysis of a sound file, hop by hop, as CSV; or, with --eval, the
// analysis's voicing and pitch accuracy over labelled corpora. Files are read (and --glottal
// written) block by block; every output is checked against the inputs and written under a
// temporary name first.
//
//   lumora-analyze IN.wav [--features] [--heuristic] [--glottal OUT.wav]
//     CSV per hop: time_s, f0_hz (empty when unvoiced), voiced, voicedness, level_db, vco_hz,
//     declip (the clipping indicator; the hop was declipped when it is 0.5 or more). time_s is the
//     centre of the analysed frame (the N samples of the frame that ends at the hop's last sample),
//     so that a row's f0 belongs to the audio around that time. --features puts the hop number
//     first and appends the eleven voicedness features in place of the declip column; --heuristic
//     decides voicing with the heuristic score instead of the trained network. --glottal turns on
//     the vocal-tract filter and the glottal source and writes a stereo file (its format from its
//     name, float where the format has it) in line with the analysed signal: that signal left,
//     the glottal source right (the completed part of each hop's glottal_signal; on unvoiced hops
//     the same part read from the source's ring, which holds the windowed input there). The file
//     must be at a rate the plug-in processes, and is analysed as the plug-in does: 22050 to
//     48000 Hz at its rate, 88200 to 192000 Hz at half or a quarter of it (rates.h); channels are
//     averaged. Any format libsndfile reads (WAV, AIFF, FLAC, …).
//
//   lumora-analyze --lf-gain IN.wav
//     CSV per voiced hop: time_s, f0_hz, rd, level_db and the LF voice's gain in dB as the engine
//     keys it: gain_db through the analysed vocal-tract filter (as it plays), keyed_gain_db the
//     same without the level trim, first_harmonic_gain_db the first harmonic at the frame's first
//     peak (the flat filter's keying; every LF voice had it before). Empty where the frame holds
//     nothing to key to. scripts/lf_level_trim.py derives the trim from these.
//
//   lumora-analyze --capture IN.wav [--out FILE.pitch]
//     The first pass of an offline two-pass correction: the analysis runs over the whole take with
//     a pitch capture attached, the decoder finds the most probable pitch path of the take, and the
//     path is saved as a pitch trajectory on the take's clock (its rate and the analysis hop,
//     frame 0 at the take's start) in the sidecar beside it (IN with ".pitch" for its extension)
//     or in FILE.pitch. lumora-render --engine --pitch-trajectory FILE.pitch runs the second pass.
//     The decoder needs the whole take's candidates at once, and the second pass reads
//     trajectories of up to PITCH_TRAJECTORY_MAX_SECONDS: a longer take is refused before the
//     analysis.
//
//   lumora-analyze --eq IN.wav [--eq IN.wav …] [--eq-json OUT.json]
//     The EQ correction estimate: the files run one after another through a bare engine whose
//     statistics are in mode 0 (the running EQ analyzer collects, synthesis is skipped); prints CSV
//     band, centre_hz, correction_db (reference minus this voice, 40 mel bands; all 0 when the
//     voice gave too little material) and a summary on standard error. --eq-json writes the running
//     analyzer's document (the writer also prints its row counts). All files at one analysis rate.
//
//   lumora-analyze --eval --corpus DIR [--corpus DIR …] [--rates 22050,…] [--by-kind] [--check]
//     Every corpus folder holds index.csv (name, kind, …, and optionally split) and one subfolder
//     per rate with NAME.wav and its truth NAME.csv (hop, end_sample, f0_hz, voiced_fraction), as
//     written by scripts/corpus/corpus.py and scripts/corpus/voicing.py. Where index.csv has a split
//     column only the "test" clips (held out of training) are used. Each clip runs twice: with the
//     network and with the heuristic deciding voicing.
//     Voicing accuracy counts hops whose long frame is wholly voiced or wholly unvoiced (mixed hops
//     are left out). Pitch errors are taken over hops that are voiced in the truth and in the
//     analysis: gross when more than 50 cents off; the fine error is the RMS of the others.
//     --check exits 1 unless, at every rate, the network is right on ≥ 95 % of the hops, has
//     < 2 % gross errors and < 10 cents fine RMS error, and is right more often than the heuristic.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis_run.h"
#include "capture_pass.h"
#include "corpus_truth.h"
#include "eq_pass.h"
#include "out_file.h"
#include "rates.h"
#include "sound_out.h"
#include "vocoder/cjson_print.h"
#include "vocoder/inv_glot.h"
#include "vocoder/lf_synth.h"
#include "wav_io.h"

namespace {

constexpr double kMinAccuracy = 0.95;
constexpr double kMaxGross = 0.02;
constexpr double kMaxFineCents = 10.0;
constexpr double kGrossCents = 50.0;
// The columns of the CSV per hop, as written and as the usage names them.
constexpr const char* kCsvColumns = "time_s,f0_hz,voiced,voicedness,level_db,vco_hz,declip";

// dB of an LF voice gain; empty when there is none.
void print_gain_db(float gain)
{
    if (std::isfinite(gain) && gain > 0.0f)
        std::printf(",%.3f", 20.0 * std::log10(gain));
    else
        std::printf(",");
}

// The file open at the rate it is analysed at: the plug-in's engine rate for it. False, with the
// refusal printed, when it cannot be read or the plug-in does not process its rate.
bool open_for_analysis(const std::string& path, wav_io::reader& file, int& rate)
{
    std::string why;
    if (!file.open(path, why)) {
        std::fprintf(stderr, "lumora-analyze: %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    wav_io::print_warnings("lumora-analyze", path, file.header_warnings());
    const int d = rates::decimation(file.rate());
    if (d == 0) {
        std::fprintf(stderr, "lumora-analyze: %s: the plug-in does not process %d Hz; the analysis takes what it "
                     "processes: %s\n", path.c_str(), file.rate(), rates::rule());
        return false;
    }
    rate = file.rate() / d;
    return true;
}

// Refuses (printed) an output that is an input, before anything is read.
bool distinct(const std::vector<out_file::role>& inputs, const std::vector<out_file::role>& outputs)
{
    std::string why;
    if (out_file::check_distinct(inputs, outputs, why))
        return true;
    std::fprintf(stderr, "lumora-analyze: %s\n", why.c_str());
    return false;
}

// The --glottal file, written as the analysis goes: the analysed signal left, the glottal source
// right, each frame once no later hop can change it.
class glottal_out {
public:
    bool open(const std::string& path, int rate, uint64_t frames, std::string& why)
    {
        return file_.open(path, rate, 2, false, frames, why);
    }

    void input(const float* x, size_t n)
    {
        xs_.insert(xs_.end(), x, x + n);
        source_.resize(xs_.size(), 0.0f);
    }

    void source(long pos, float v)
    {
        if (pos >= base_ && pos - base_ < static_cast<long>(source_.size()))
            source_[static_cast<size_t>(pos - base_)] = v;
    }

    // Writes the frames before `pos`.
    void flush(long pos)
    {
        const auto n = static_cast<size_t>(std::clamp<long>(pos - base_, 0, static_cast<long>(xs_.size())));
        frames_.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
            frames_[2 * i] = xs_[i];
            frames_[2 * i + 1] = source_[i];
        }
        ok_ = file_.write(frames_.data(), n) && ok_;
        xs_.erase(xs_.begin(), xs_.begin() + static_cast<long>(n));
        source_.erase(source_.begin(), source_.begin() + static_cast<long>(n));
        base_ += static_cast<long>(n);
    }

    bool finish(std::string& why)
    {
        flush(base_ + static_cast<long>(xs_.size()));
        if (!ok_) {
            why = "could not be written completely";
            return false;
        }
        return file_.commit(why);
    }

private:
    sound_out::writer file_;
    std::vector<float> xs_, source_, frames_;
    long base_ = 0;
    bool ok_ = true;
};

int analyze_file(const std::string& path, bool features, bool heuristic, const std::string& glottal_path,
                 bool lf_gain)
{
    if (!distinct({{"the input", path}}, {{"--glottal", glottal_path}}))
        return 1;
    wav_io::reader file;
    int rate = 0;
    if (!open_for_analysis(path, file, rate))
        return 1;
    analysis_run::Engine e(rate, heuristic ? VOICEDNESS_MODEL_HEURISTIC : VOICEDNESS_MODEL_NETWORK);
    if (!e.ok()) {
        std::fprintf(stderr, "lumora-analyze: cannot create the analysis at %d Hz\n", rate);
        return 1;
    }
    const bool glottal = !glottal_path.empty();
    glottal_out glottal_file;
    std::string why;
    const int d = file.rate() / rate;
    if (glottal && !glottal_file.open(glottal_path, rate, (file.frames() + static_cast<uint64_t>(d) - 1) / d, why)) {
        std::fprintf(stderr, "lumora-analyze: %s: %s\n", glottal_path.c_str(), why.c_str());
        return 1;
    }
    if (lf_gain)
        std::printf("time_s,f0_hz,rd,level_db,gain_db,keyed_gain_db,first_harmonic_gain_db\n");
    else if (features)
        std::printf("hop,time_s,f0_hz,voiced,voicedness,level_db,vco_hz,"
                    "level,centroid,correlation,template,subharmonic,ac_peaks,flatness,low_share,mid_share,"
                    "level_change,cpp\n");
    else
        std::printf("%s\n", kCsvColumns);
    if (glottal) {
        analyzer_set_compute_vtf(e.an, 1);
        analyzer_set_compute_glottal_signal(e.an, 1);
    }
    const setup* s = e.s;
    const long hop = s->hop;
    // The glottal synthesizer only for its lip-radiation curve, which the keying reads.
    std::unique_ptr<lf_synth_state, void (*)(lf_synth_state*)> lf(lf_gain ? lf_synth_init(s) : nullptr,
                                                                   lf_synth_destroy);
    if (lf_gain) {
        if (!lf) {
            std::fprintf(stderr, "lumora-analyze: cannot create the glottal synthesizer at %d Hz\n", rate);
            return 1;
        }
        analyzer_set_compute_vtf(e.an, 1);
    }
    // Each hop completes hop samples of the glottal source: the last hop samples of the completed
    // part, which ends fft_len/4 − fft_len/16 samples before the end of the hop's long frame.
    const int done = s->span + s->fft_len / 16 - s->fft_len / 4;
    std::vector<float> ring_read(glottal ? static_cast<size_t>(s->span) : 0);
    auto on_hop = [&](long k, const analysis_frame* fr) {
        if (lf_gain) {
            if (!fr->voiced)
                return;
            const float gain = get_lf_mul(lf.get(), fr, 0);
            std::printf("%.6f,%.3f,%.2f,%.2f", e.centre_seconds(k), fr->f0, fr->rd, fr->level_db);
            print_gain_db(gain);
            print_gain_db(gain / kesh_util_db_to_amp(LF_LEVEL_TRIM_DB));
            print_gain_db(get_lf_mul(lf.get(), fr, 2));
            std::printf("\n");
            return;
        }
        if (features)
            std::printf("%ld,", k);
        std::printf("%.6f,", e.centre_seconds(k));
        // The feature rows are read by scripts that compare builds: f0 at full precision there.
        if (fr->voiced && features)
            std::printf("%.9g", fr->f0);
        else if (fr->voiced)
            std::printf("%.3f", fr->f0);
        std::printf(",%d,%.6f,%.2f,%.1f", fr->voiced, fr->voicedness, fr->level_db, fr->vco_hz);
        if (features)
            for (float v : e.an->features.values)
                std::printf(",%.9g", v);
        else
            std::printf(",%.4g", fr->declip_ratio);
        std::printf("\n");
        if (!glottal)
            return;
        const float* g = fr->glottal_signal;
        if (!fr->voiced) {
            inv_glot_fill_buffer(e.an->inv_glot, ring_read.data(), s->span, -e.an->inv_glot->fill_offset);
            g = ring_read.data();
        }
        const long first = k * hop - s->span - s->fft_len / 16;  // input sample of g[0]
        for (int i = done - s->hop; i < done; ++i)
            glottal_file.source(first + i, g[i]);
        // Later hops write from first + done on.
        glottal_file.flush(first + done);
    };
    rates::mono_feed feed(file, file.rate());
    for (std::vector<float> x; feed.next(x); x.clear()) {
        if (glottal)
            glottal_file.input(x.data(), x.size());
        e.run_piece(x.data(), x.size(), on_hop);
    }
    wav_io::print_warnings("lumora-analyze", path, file.read_warnings());
    if (glottal && !glottal_file.finish(why)) {
        std::fprintf(stderr, "lumora-analyze: cannot write %s: %s\n", glottal_path.c_str(), why.c_str());
        return 1;
    }
    return 0;
}

// ---- EQ correction estimate ---------------------------------------------------------------------

int eq_estimate(const std::vector<std::string>& paths, const std::string& json_path)
{
    std::vector<out_file::role> inputs;
    for (const std::string& path : paths)
        inputs.push_back({"the input", path});
    if (!distinct(inputs, {{"--eq-json", json_path}}))
        return 1;
    // Every file is opened first, so that one the analysis refuses stops the run before it starts.
    std::vector<std::unique_ptr<wav_io::reader>> files;
    int rate = 0;
    for (const std::string& path : paths) {
        files.push_back(std::make_unique<wav_io::reader>());
        int r = 0;
        if (!open_for_analysis(path, *files.back(), r))
            return 1;
        if (rate != 0 && r != rate) {
            std::fprintf(stderr, "lumora-analyze: %s: analysed at %d Hz, the files before at %d Hz; the files must "
                         "share one analysis rate\n", path.c_str(), r, rate);
            return 1;
        }
        rate = r;
    }
    out_file::temp_file json_file;
    std::string why;
    if (!json_path.empty() && !json_file.open(json_path, why)) {
        std::fprintf(stderr, "lumora-analyze: %s: %s\n", json_path.c_str(), why.c_str());
        return 1;
    }
    engine_api_state* e = engine_api_init(pitch_feed::make_setup(rate));
    if (!e) {
        std::fprintf(stderr, "lumora-analyze: cannot create the engine at %d Hz\n", rate);
        return 1;
    }
    {
        eq_pass::feeder pass(e);
        for (size_t i = 0; i < files.size(); ++i) {
            rates::mono_feed feed(*files[i], files[i]->rate());
            for (std::vector<float> x; feed.next(x); x.clear())
                pass.push(x.data(), x.size());
            wav_io::print_warnings("lumora-analyze", paths[i], files[i]->read_warnings());
        }
        pass.finish();
    }
    float estimate[EQ_ANALYZER_BANDS];
    const int status = engine_api_compute_eq_correction(e, estimate);
    eq_analyzer_state* an = eq_pass::running_analyzer(e);
    int busiest = 0;
    for (const eq_analyzer_row& row : an->rows)
        for (const eq_analyzer_cell& cell : row.cells)
            busiest = std::max(busiest, cell.data.num_records);
    const std::vector<float> centres = eq_pass::band_centres(an);
    std::printf("band,centre_hz,correction_db\n");
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
        std::printf("%d,%.1f,%.3f\n", k, static_cast<double>(centres[static_cast<size_t>(k)]),
                    static_cast<double>(estimate[k]));
    std::fprintf(stderr, "%d hops in the EQ statistics (busiest cell %d); estimate: %s\n", an->total_records, busiest,
                 status == 0 ? "done" : "not enough material");
    int rc = 0;
    if (!json_path.empty()) {
        cJSON* doc = eq_analyzer_serialize(an);
        char* text = doc ? cjson_print_formatted(doc) : nullptr;
        FILE* f = text ? fdopen(json_file.take_fd(), "w") : nullptr;
        const bool written = f && std::fputs(text, f) >= 0;
        if (!(f && std::fclose(f) == 0 && written && json_file.commit(why))) {
            std::fprintf(stderr, "lumora-analyze: cannot write %s\n", json_path.c_str());
            rc = 1;
        }
        cJSON_free(text);
        cJSON_Delete(doc);
    }
    engine_api_destroy(e);
    return rc;
}

// ---- Capture pass -------------------------------------------------------------------------------

int capture_file(const std::string& path, std::string out)
{
    const char* out_role = out.empty() ? "the sidecar" : "--out";
    if (out.empty()) {
        char* sidecar = pitch_trajectory_default_sidecar_path(path.c_str());
        out = sidecar ? sidecar : "";
        std::free(sidecar);
    }
    if (!distinct({{"the input", path}}, {{out_role, out}}))
        return 1;
    wav_io::reader file;
    int rate = 0;
    if (!open_for_analysis(path, file, rate))
        return 1;
    // The whole take's candidates are held for the decoder, which sees them all at once; the
    // second pass reads trajectories up to a length, so longer takes stop here, before the work.
    const double seconds = static_cast<double>(file.frames()) / file.rate();
    if (seconds > PITCH_TRAJECTORY_MAX_SECONDS) {
        std::fprintf(stderr, "lumora-analyze: %s: %.1f s long; the offline pitch path covers takes of up to %u s "
                     "(the second pass reads no longer one): cut the take into parts\n",
                     path.c_str(), seconds, PITCH_TRAJECTORY_MAX_SECONDS);
        return 1;
    }
    out_file::temp_file sidecar;
    std::string why;
    if (!sidecar.open(out, why)) {
        std::fprintf(stderr, "lumora-analyze: %s: %s\n", out.c_str(), why.c_str());
        return 1;
    }
    analysis_run::Engine e(rate);
    if (!e.ok()) {
        std::fprintf(stderr, "lumora-analyze: cannot create the analysis at %d Hz\n", rate);
        return 1;
    }
    const int d = file.rate() / rate;
    const auto frames = static_cast<long>((file.frames() + static_cast<uint64_t>(d) - 1) / static_cast<uint64_t>(d));
    pitch_capture* capture = capture_pass::start_capture(e, frames / e.s->hop);
    if (!capture) {
        std::fprintf(stderr, "lumora-analyze: %s: shorter than one hop, or out of memory\n", path.c_str());
        return 1;
    }
    rates::mono_feed feed(file, file.rate());
    for (std::vector<float> x; feed.next(x); x.clear())
        e.run_piece(x.data(), x.size(), [](long, const analysis_frame*) {});
    capture_pass::stop_capture(e);
    wav_io::print_warnings("lumora-analyze", path, file.read_warnings());
    pitch_viterbi_config config;
    pitch_viterbi_default_config(&config);
    int result = 0;
    const auto t0 = std::chrono::steady_clock::now();
    pitch_trajectory* t = capture_pass::decode_capture(capture, config, &result);
    const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!t) {
        std::fprintf(stderr, "lumora-analyze: decoding failed (%d)\n", result);
        pitch_capture_destroy(capture);
        return 1;
    }
    uint32_t voiced = 0;
    for (uint32_t i = 0; i < t->frame_count; ++i)
        voiced += t->frames[i].f0 > 0.0f;
    std::printf("capture: %s, %d hops of %d samples at %d Hz, %.1f %% covered\n", path.c_str(),
                pitch_capture_num_slots(capture), pitch_capture_hop_size(capture), rate,
                100.0 * pitch_capture_coverage_ratio(capture));
    std::printf("decoded: %u of %u frames voiced, %d states, %.3f s\n", voiced, t->frame_count,
                pitch_viterbi_num_voiced_states(&config), decode_s);
    uint8_t* bytes = nullptr;
    size_t size = 0;
    bool saved = pitch_trajectory_serialize(t, &bytes, &size) == 0;
    if (saved) {
        FILE* f = fdopen(sidecar.take_fd(), "wb");
        saved = f && std::fwrite(bytes, 1, size, f) == size;
        saved = f && std::fclose(f) == 0 && saved && sidecar.commit(why);
    }
    std::free(bytes);
    if (saved)
        std::printf("wrote: %s\n", out.c_str());
    else
        std::fprintf(stderr, "lumora-analyze: cannot write %s\n", out.c_str());
    pitch_trajectory_destroy(t);
    pitch_capture_destroy(capture);
    return saved ? 0 : 1;
}

// ---- Evaluation ---------------------------------------------------------------------------------

using TruthRow = corpus_truth::Row;

struct Clip {
    std::string name, kind;
};

// The clips of a corpus folder; only the held-out ones when the index has a split column.
std::vector<Clip> read_index(const std::string& dir)
{
    std::vector<Clip> clips;
    std::ifstream f(dir + "/index.csv");
    std::string line;
    if (!std::getline(f, line))
        return clips;
    std::vector<std::string> header;
    {
        std::istringstream h(line);
        std::string c;
        while (std::getline(h, c, ','))
            header.push_back(c);
    }
    const auto col = [&](const char* name) {
        const auto it = std::find(header.begin(), header.end(), name);
        return it == header.end() ? -1 : static_cast<int>(it - header.begin());
    };
    const int name_col = col("name"), kind_col = col("kind"), split_col = col("split");
    while (std::getline(f, line)) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        std::string c;
        while (std::getline(in, c, ','))  // descriptions come last; their commas do not matter here
            cells.push_back(c);
        const auto cell = [&](int i) { return i >= 0 && i < static_cast<int>(cells.size()) ? cells[i] : std::string(); };
        if (split_col >= 0 && cell(split_col) != "test")
            continue;
        if (name_col >= 0 && !cell(name_col).empty())
            clips.push_back({cell(name_col), cell(kind_col)});
    }
    return clips;
}

struct Tally {
    long voiced_hops = 0, unvoiced_hops = 0, voiced_right = 0, unvoiced_right = 0;
    long pitch_hops = 0, gross = 0;
    double fine_sq = 0.0;
    long fine_n = 0;

    void add(const Tally& o)
    {
        voiced_hops += o.voiced_hops;
        unvoiced_hops += o.unvoiced_hops;
        voiced_right += o.voiced_right;
        unvoiced_right += o.unvoiced_right;
        pitch_hops += o.pitch_hops;
        gross += o.gross;
        fine_sq += o.fine_sq;
        fine_n += o.fine_n;
    }
    long hops() const { return voiced_hops + unvoiced_hops; }
    double accuracy() const { return hops() ? double(voiced_right + unvoiced_right) / hops() : 0.0; }
    double voiced_recall() const { return voiced_hops ? double(voiced_right) / voiced_hops : 0.0; }
    double unvoiced_recall() const { return unvoiced_hops ? double(unvoiced_right) / unvoiced_hops : 0.0; }
    double gross_rate() const { return pitch_hops ? double(gross) / pitch_hops : 0.0; }
    double fine_rms() const { return fine_n ? std::sqrt(fine_sq / fine_n) : 0.0; }
};

Tally run_clip(int rate, int model, const std::vector<float>& x, const std::vector<TruthRow>& truth)
{
    Tally t;
    analysis_run::Engine e(rate, model);
    if (!e.ok())
        return t;
    e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
        if (k < 1 || k > static_cast<long>(truth.size()))
            return;
        const TruthRow& r = truth[static_cast<size_t>(k - 1)];
        if (r.voiced_fraction >= 1.0) {
            ++t.voiced_hops;
            t.voiced_right += fr->voiced;
            if (fr->voiced && r.f0 > 0.0) {
                ++t.pitch_hops;
                const double cents = 1200.0 * std::log2(fr->f0 / r.f0);
                if (std::fabs(cents) > kGrossCents) {
                    ++t.gross;
                } else {
                    t.fine_sq += cents * cents;
                    ++t.fine_n;
                }
            }
        } else if (r.voiced_fraction <= 0.0) {
            ++t.unvoiced_hops;
            t.unvoiced_right += !fr->voiced;
        }
    });
    return t;
}

void print_header(const char* first)
{
    std::printf("%-28s %7s  %7s %7s %7s   %7s %7s %8s\n", first, "hops", "acc", "v-rec", "uv-rec", "f0 hops", "gross",
                "fine c");
}

void print_row(const std::string& label, const Tally& t)
{
    std::printf("%-28s %7ld  %7.4f %7.4f %7.4f   %7ld %7.4f %8.2f\n", label.c_str(), t.hops(), t.accuracy(),
                t.voiced_recall(), t.unvoiced_recall(), t.pitch_hops, t.gross_rate(), t.fine_rms());
}

int evaluate(const std::vector<std::string>& corpora, std::vector<int> rates, bool by_kind, bool check)
{
    if (rates.empty())
        rates.assign(std::begin(analysis_run::kEngineRates), std::end(analysis_run::kEngineRates));
    const int models[2] = {VOICEDNESS_MODEL_NETWORK, VOICEDNESS_MODEL_HEURISTIC};
    const char* model_names[2] = {"network", "heuristic"};
    std::printf("Analysis voicing and pitch on %zu corpus folder(s); voicing over hops wholly voiced or wholly\n"
                "unvoiced, pitch over hops voiced in truth and analysis (gross: > %.0f cents off; fine: RMS of the "
                "rest).\n",
                corpora.size(), kGrossCents);
    std::printf("acc: share of hops decided right; v-rec / uv-rec: share of voiced / unvoiced hops decided right.\n\n");
    bool pass = true;
    bool unreadable = false;  // a clip that could not be read fails the run, --check or not
    std::map<int, Tally> totals[2];
    for (const std::string& dir : corpora) {
        const std::vector<Clip> clips = read_index(dir);
        if (clips.empty()) {
            std::fprintf(stderr, "lumora-analyze: no clips in %s/index.csv\n", dir.c_str());
            unreadable = true;
            continue;
        }
        for (int rate : rates) {
            Tally per_model[2];
            std::map<std::string, Tally> kinds[2];
            for (const Clip& c : clips) {
                const std::string base = dir + "/" + std::to_string(rate) + "/" + c.name;
                std::vector<float> x;
                std::vector<TruthRow> truth;
                int file_rate = 0;
                std::string why;
                std::vector<std::string> warnings;
                if (!wav_io::read_mono(base + ".wav", x, file_rate, why, &warnings)) {
                    std::fprintf(stderr, "lumora-analyze: %s.wav: %s\n", base.c_str(), why.c_str());
                    unreadable = true;
                    continue;
                }
                wav_io::print_warnings("lumora-analyze", base + ".wav", warnings);
                if (file_rate != rate || !corpus_truth::read(base + ".csv", truth)) {
                    std::fprintf(stderr, "lumora-analyze: %s: %s\n", base.c_str(),
                                 file_rate != rate ? "the WAV file is not at its folder's rate"
                                                   : "cannot read the truth file (.csv)");
                    unreadable = true;
                    continue;
                }
                for (int m = 0; m < 2; ++m) {
                    const Tally t = run_clip(rate, models[m], x, truth);
                    per_model[m].add(t);
                    kinds[m][c.kind].add(t);
                }
            }
            if (by_kind) {
                std::printf("-- %s at %d Hz\n", dir.c_str(), rate);
                print_header("kind (model)");
                for (int m = 0; m < 2; ++m)
                    for (const auto& [kind, t] : kinds[m])
                        print_row(kind + " (" + model_names[m] + ")", t);
                std::printf("\n");
            }
            for (int m = 0; m < 2; ++m)
                totals[m][rate].add(per_model[m]);
        }
    }
    print_header("rate (model)");
    for (int rate : rates) {
        const Tally& n = totals[0][rate];
        const Tally& h = totals[1][rate];
        print_row(std::to_string(rate) + " Hz (network)", n);
        print_row(std::to_string(rate) + " Hz (heuristic)", h);
        const bool ok = n.hops() > 0 && n.accuracy() >= kMinAccuracy && n.gross_rate() < kMaxGross &&
                        n.fine_rms() < kMaxFineCents && n.accuracy() > h.accuracy();
        pass = pass && ok;
    }
    Tally all[2];
    for (int m = 0; m < 2; ++m)
        for (const auto& [rate, t] : totals[m])
            all[m].add(t);
    print_row("all rates (network)", all[0]);
    print_row("all rates (heuristic)", all[1]);
    if (check) {
        pass = pass && !unreadable;
        std::printf("\nacceptance (at every rate: network accuracy >= %.2f and above the heuristic's, gross < %.2f, "
                    "fine RMS < %.0f cents): %s\n",
                    kMinAccuracy, kMaxGross, kMaxFineCents, pass ? "PASS" : "FAIL");
        return pass ? 0 : 1;
    }
    return unreadable ? 1 : 0;
}

void usage(FILE* to = stderr)
{
    std::fprintf(to, "usage: lumora-analyze IN.wav [--features] [--heuristic] [--glottal OUT.wav]\n"
                     "       lumora-analyze --lf-gain IN.wav\n"
                     "       lumora-analyze --eq IN.wav [--eq IN.wav …] [--eq-json OUT.json]\n"
                     "       lumora-analyze --capture IN.wav [--out FILE.pitch]\n"
                     "       lumora-analyze --eval --corpus DIR [--corpus DIR …] [--rates 22050,…] [--by-kind] "
                     "[--check]\n"
                     "  CSV per hop: %s\n"
                     "  (f0_hz empty when unvoiced; declip, the clipping indicator, 0.5 or more where the hop\n"
                     "  was declipped); time_s is the centre of the analysed frame (the frame that ends at the\n"
                     "  hop's last sample), so a row's f0 is the pitch around that time.\n"
                     "  IN: any file libsndfile reads, its channels averaged, at a rate the plug-in processes, analysed\n"
                     "  as the plug-in does: %s; other rates are refused.\n"
                     "  --glottal OUT: %s, as its name says, at the analysis rate. --capture: takes of up to %u s.\n",
                 kCsvColumns, rates::rule(), sound_out::extension_list().c_str(), PITCH_TRAJECTORY_MAX_SECONDS);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string input, glottal;
    bool features = false, heuristic = false, eval = false, by_kind = false, check = false, capture = false,
         lf_gain = false;
    std::string sidecar;
    std::vector<std::string> corpora;
    std::vector<int> rates;
    std::vector<std::string> eq_files;
    std::string eq_json;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--eq" || a == "--eq-json") && i + 1 < argc) {
            (a == "--eq" ? eq_files.emplace_back() : eq_json) = argv[++i];
        } else if (a == "--features") {
            features = true;
        } else if (a == "--heuristic") {
            heuristic = true;
        } else if (a == "--lf-gain") {
            lf_gain = true;
        } else if (a == "--eval") {
            eval = true;
        } else if (a == "--by-kind") {
            by_kind = true;
        } else if (a == "--check") {
            check = true;
        } else if (a == "--glottal" && i + 1 < argc) {
            glottal = argv[++i];
        } else if (a == "--capture") {
            capture = true;
        } else if (a == "--out" && i + 1 < argc) {
            sidecar = argv[++i];
        } else if ((a == "--corpus" || a == "--rates") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--corpus") {
                corpora.push_back(v);
            } else {
                std::istringstream in(v);
                std::string r;
                while (std::getline(in, r, ','))
                    rates.push_back(std::atoi(r.c_str()));
            }
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] != '-' && input.empty()) {
            input = a;
        } else {
            usage();
            return 2;
        }
    }
    if (!eq_files.empty() || !eq_json.empty()) {
        if (eq_files.empty() || eval || !input.empty()) {
            usage();
            return 2;
        }
        return eq_estimate(eq_files, eq_json);
    }
    if (eval) {
        if (corpora.empty()) {
            usage();
            return 2;
        }
        return evaluate(corpora, rates, by_kind, check);
    }
    if (input.empty()) {
        usage();
        return 2;
    }
    if (capture)
        return capture_file(input, sidecar);
    return analyze_file(input, features, heuristic, glottal, lf_gain);
}
