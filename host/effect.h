/* The effect's two entry points, exported with C linkage from the module. */
#ifndef BWK_HOST_EFFECT_H
#define BWK_HOST_EFFECT_H

#include <stddef.h>

#include "host/pf.h"

#if defined(__GNUC__)
#define BWK_EFFECT_EXPORT __attribute__((visibility("default")))
#else
#define BWK_EFFECT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Tells the host, once, what the effect is called and where it goes. */
BWK_EFFECT_EXPORT PF_Err PluginDataEntryFunction2(PF_PluginDataPtr context, PF_PluginDataCB2 callback,
                                                  SPBasicSuite* basic, const char* host_name,
                                                  const char* host_version);

/* Every command of the host. Never lets a failure out: it returns a result code. */
BWK_EFFECT_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra);

/* Makes the software GPU device the default, for hosts without a GPU that
 * want "Use GPU (Metal)" to run the GPU renderer anyway. Call before the first
 * GPU frame; looked up by name by hosts that load the module. */
BWK_EFFECT_EXPORT void bwkUseSoftwareGpu(void);

/* Chooses the GPU device ("auto", "vulkan" or "software") before the first GPU
 * frame. A device named ("vulkan", "software") is made at once: 0, with the
 * reason in message (size bytes, terminated), when it can't be. */
BWK_EFFECT_EXPORT int bwkChooseGpu(const char* name, char* message, size_t size);

/* GPU frames that failed so far, with the last one's message. */
BWK_EFFECT_EXPORT long bwkGpuFailures(char* message, size_t size);

/* The GPU devices the effect finds, one a line; 0 with the reason when it
 * can't list them. */
BWK_EFFECT_EXPORT int bwkListGpus(char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
