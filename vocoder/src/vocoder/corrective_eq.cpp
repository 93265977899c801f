/*
 * Builds a per-bin dB correction from the difference between a singer's band means and a stored
 * reference, and adds it to a spectrum in dB. The raw band values stay in band_response; each
 * change of response or amount limits them anew, spreads them over the bins and scales them into
 * curve. corrective_eq_process only reads that finished curve.
 */
#include "vocoder/corrective_eq.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/log.h"
#include "vocoder/mel_banks.h"

// The steps build on each other, so their order matters. In band 2, 14 dB becomes 10 at the first
// bend, 9.2 at the second and 6.44 after the 0.7 factor, before the upper limit. A value of −14
// ends at −9.2, because the last two steps act on boosts alone.
float corrective_eq_constrain(int band, float v)
{
    if (!std::isfinite(v))
        return 0.0f;
    // The lowest band may be cut but not boosted; the next one gets half of any boost.
    if (band == 0 && v > 0.0f)
        v = 0.0f;
    else if (band == 1 && v > 0.0f)
        v *= 0.5f;
    if (v > 6.0f)
        v = 6.0f + (v - 6.0f) * 0.5f;
    else if (v < -6.0f)
        v = -6.0f + (v + 6.0f) * 0.5f;
    if (v > 9.0f)
        v = 9.0f + (v - 9.0f) * 0.2f;
    else if (v < -9.0f)
        v = -9.0f + (v + 9.0f) * 0.2f;
    if (v > 0.0f)
        v *= 0.7f;
    return v < CORRECTIVE_EQ_MAX_DB ? v : CORRECTIVE_EQ_MAX_DB;
}

corrective_eq_state* corrective_eq_init(const ::setup* s)
{
    if (!s) {
        LOG_AT(4, "invalid pointer supplied");
        return nullptr;
    }
    auto* eq = static_cast<corrective_eq_state*>(std::calloc(1, sizeof(corrective_eq_state)));
    if (!eq) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    // The setup is borrowed and read again on later calls, so it must outlive this state.
    eq->setup = s;
    eq->amount = CORRECTIVE_EQ_DEFAULT_AMOUNT;
    cJSON* doc = cJSON_Parse(CORRECTIVE_EQ_REFERENCE_DOCUMENT);
    if (!doc)
        LOG_AT(4, "cJSON_Parse failed");
    eq->reference = doc ? eq_analyzer_deserialize(s, doc) : nullptr;
    cJSON_Delete(doc);
    const size_t bins = static_cast<size_t>(s->fft_len / 2);
    // Zeroed curves make corrective_eq_process add 0 dB until a response is set.
    eq->curve = static_cast<float*>(std::calloc(bins, sizeof(float)));
    eq->linear_response = static_cast<float*>(std::calloc(bins, sizeof(float)));
    if (!eq->reference || !eq->curve || !eq->linear_response) {
        LOG_AT(4, "corrective EQ: cannot create the reference");
        corrective_eq_destroy(eq);
        return nullptr;
    }
    return eq;
}

void corrective_eq_destroy(corrective_eq_state* eq)
{
    if (!eq) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(eq->curve);
    std::free(eq->linear_response);
    if (eq->reference)
        eq_analyzer_destroy(eq->reference);
    std::free(eq);
}

void corrective_eq_set_amount(corrective_eq_state* eq, float amount)
{
    if (!std::isfinite(amount))
        return;
    // Rebuilding from the raw band values keeps repeated changes of amount from accumulating.
    eq->amount = amount;
    corrective_eq_constrain_and_expand_response(eq);
}

void corrective_eq_set_response(corrective_eq_state* eq, const float* response)
{
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
        eq->band_response[k] = response[k];
    corrective_eq_constrain_and_expand_response(eq);
}

int corrective_eq_compute_response(corrective_eq_state* eq, eq_analyzer_state* singer)
{
    // The means must be current before they are compared with the reference. The curve is rebuilt
    // whatever status comes back.
    eq_analyzer_compute_means(singer);
    const int status =
        eq_analyzer_compute_mean_difference_with_reference(eq->reference, singer, eq->band_response, EQ_ANALYZER_BANDS);
    corrective_eq_constrain_and_expand_response(eq);
    return status;
}

void corrective_eq_constrain_and_expand_response(corrective_eq_state* eq)
{
    float constrained[EQ_ANALYZER_BANDS];
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
        constrained[k] = corrective_eq_constrain(k, eq->band_response[k]);
    const int bins = eq->setup->fft_len / 2;
    mel_banks_expand_mel_coefs_to_linear_space(eq->reference->mel_bank, constrained, EQ_ANALYZER_BANDS,
                                               eq->linear_response, bins, eq->setup->bin_hz);
    // The amount scales the already limited response: at 0.5, a 6 dB bin adds 3 dB.
    for (int i = 0; i < bins; ++i)
        eq->curve[i] = eq->linear_response[i] * eq->amount;
}

void corrective_eq_process(const corrective_eq_state* eq, float* db)
{
    const int bins = eq->setup->fft_len / 2;
    for (int i = 0; i < bins; ++i)
        db[i] += eq->curve[i];
}
