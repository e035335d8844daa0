// Acquiring host suites, and the way a command is abandoned with a result
// code. EffectMain is the one place that turns either into a result.
#pragma once

#include "host/pf.h"

namespace bwk {

// Thrown to end a command with this result code; EffectMain returns it.
struct Abandon {
    PF_Err code;
};

// Shows msg in the host's message slot: the display flag and return_msg.
// The text is always passed as an argument, never as the format.
void showMessage(const PF_InData* in_data, PF_OutData* out_data, const char* msg);

// Holds a suite from the basic suite for the scope that acquired it and
// releases it on every way out. When the host cannot give it, the command is
// abandoned with A_Err_MISSING_SUITE and "Not able to acquire AEFX Suite." is
// shown (when the host passed out_data).
template <class Suite>
class SuiteGuard {
public:
    SuiteGuard(const PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version)
        : basic_(in_data ? in_data->pica_basicP : nullptr), name_(name), version_(version) {
        const void* s = nullptr;
        if (basic_ && basic_->AcquireSuite && basic_->AcquireSuite(name, version, &s) == 0 && s) {
            suite_ = static_cast<const Suite*>(s);
            return;
        }
        if (out_data) showMessage(in_data, out_data, "Not able to acquire AEFX Suite.");
        throw Abandon{A_Err_MISSING_SUITE};
    }
    ~SuiteGuard() {
        if (basic_->ReleaseSuite) basic_->ReleaseSuite(name_, version_);
    }
    SuiteGuard(const SuiteGuard&) = delete;
    SuiteGuard& operator=(const SuiteGuard&) = delete;

    const Suite* operator->() const { return suite_; }
    const Suite& operator*() const { return *suite_; }

private:
    SPBasicSuite* basic_;
    const char* name_;
    A_long version_;
    const Suite* suite_ = nullptr;
};

using HandleSuite = SuiteGuard<PF_HandleSuite2>;
inline HandleSuite handleSuite(const PF_InData* in_data, PF_OutData* out_data) {
    return HandleSuite(in_data, out_data, kPFHandleSuite, kPFHandleSuiteVersion2);
}

using PixelFormatSuite = SuiteGuard<PF_PixelFormatSuite1>;

}  // namespace bwk
