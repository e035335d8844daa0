/* The part of the After Effects effect interface (also hosted by Premiere Pro)
 * that the effect uses: entry points, commands, parameter definitions,
 * worlds, the arbitrary-data callbacks, the handle suite, the pixel-format
 * suite and the basic suite's acquire/release. Only what the effect reads or
 * writes is declared; the names are the interface's own, so a build against
 * the vendor's headers replaces this one file.
 *
 * Plain C, so any host can include it. */
#ifndef BWK_HOST_PF_H
#define BWK_HOST_PF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ basic types */

typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef char A_char;
typedef unsigned char A_u_char;
typedef uint8_t PF_Boolean;
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef size_t A_HandleSize;

typedef A_long PF_Err;
typedef A_long PF_ParamIndex;
typedef A_long PF_ParamValue;
typedef A_long PF_ParamType;
typedef A_long PF_ParamFlags;
typedef A_long PF_ParamUIFlags;
typedef A_long PF_ChangeFlags;
typedef A_long PF_OutFlags;
typedef A_long PF_OutFlags2;
typedef A_short PF_Precision;
typedef A_long PF_TimeValue;
typedef A_u_long PF_TimeScale;

/* The host's opaque token for one effect instance. */
typedef struct PF_ProgressInfo* PF_ProgPtr;

/* A relocatable block: the host hands out a pointer to its master pointer. */
typedef void** PF_Handle;
typedef PF_Handle PF_ArbitraryH;

/* Makes a four-character code, first character in the most significant byte. */
#define PF_FOURCC(a, b, c, d) \
    ((A_u_long)(A_u_char)(a) << 24 | (A_u_long)(A_u_char)(b) << 16 | (A_u_long)(A_u_char)(c) << 8 | (A_u_long)(A_u_char)(d))

/* ------------------------------------------------------------- result codes */

enum {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    A_Err_MISSING_SUITE = 13, /* a required suite cannot be acquired */
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518
};

/* ----------------------------------------------------------------- commands */

typedef A_long PF_Cmd;
enum {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_ARBITRARY_CALLBACK = 22
};

/* -------------------------------------------------------------------- flags */

enum {
    PF_OutFlag_NON_PARAM_VARY = 1 << 2,
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1 << 8,
    PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25
};

enum {
    PF_ParamFlag_CANNOT_TIME_VARY = 1 << 1,
    PF_ParamFlag_START_COLLAPSED = 1 << 5,
    PF_ParamFlag_SUPERVISE = 1 << 6
};

enum { PF_PUI_NO_ECW_UI = 1 << 3 };

enum { PF_ChangeFlag_CHANGED_VALUE = 1 };

enum { PF_WorldFlag_DEEP = 1 << 0 };

/* Version packing of my_version. */
#define PF_VERSION(major, minor, patch, stage, build) \
    ((A_u_long)(major) << 19 | (A_u_long)(minor) << 15 | (A_u_long)(patch) << 11 | (A_u_long)(stage) << 9 | (A_u_long)(build))

#define PF_MAX_EFFECT_MSG_LEN 255
#define PF_MAX_EFFECT_PARAM_NAME_LEN 31

/* Application id of Premiere Pro in PF_InData::appl_id. */
#define PF_APPL_ID_PREMIERE PF_FOURCC('P', 'r', 'M', 'r')

/* -------------------------------------------------------------- parameters */

enum {
    PF_Param_LAYER = 0,
    PF_Param_CHECKBOX = 4,
    PF_Param_POPUP = 7,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_ARBITRARY_DATA = 11,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
    PF_Param_BUTTON = 15
};

/* A world: one frame of pixels owned by the host. */
typedef struct PF_LayerDef {
    A_long world_flags;
    void* data;
    A_long rowbytes;
    A_long width;
    A_long height;
} PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;

typedef struct PF_FloatSliderDef {
    PF_FpLong value;
    PF_FpShort valid_min;
    PF_FpShort valid_max;
    PF_FpShort slider_min;
    PF_FpShort slider_max;
    PF_FpShort dephault;
    PF_Precision precision;
} PF_FloatSliderDef;

typedef struct PF_CheckBoxDef {
    PF_ParamValue value;
    PF_Boolean dephault;
    union {
        const A_char* nameptr; /* text beside the box */
    } u;
} PF_CheckBoxDef;

typedef struct PF_PopupDef {
    PF_ParamValue value; /* 1-based choice */
    A_short num_choices;
    A_short dephault;
    union {
        const A_char* namesptr; /* choices separated by '|' */
    } u;
} PF_PopupDef;

typedef struct PF_ButtonDef {
    PF_ParamValue value;
    union {
        const A_char* namesptr; /* text on the button */
    } u;
} PF_ButtonDef;

typedef struct PF_ArbitraryDef {
    A_short id;
    PF_ArbitraryH dephault;
    PF_ArbitraryH value;
    void* refconPV;
} PF_ArbitraryDef;

typedef union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_FloatSliderDef fs_d;
    PF_CheckBoxDef bd;
    PF_PopupDef pd;
    PF_ButtonDef button_d;
    PF_ArbitraryDef arb_d;
} PF_ParamDefUnion;

typedef struct PF_ParamDef {
    union {
        A_long id;                   /* stable id, at registration */
        PF_ChangeFlags change_flags; /* written by the effect in a changed-parameter command */
    } uu;
    PF_ParamUIFlags ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    A_char name[32];
    PF_ParamFlags flags;
    PF_ParamDefUnion u;
} PF_ParamDef, *PF_ParamDefPtr, **PF_ParamList;

/* ------------------------------------------------------- host callbacks */

typedef struct PF_ANSICallbacks {
    A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
} PF_ANSICallbacks;

typedef struct PF_UtilCallbacks {
    PF_ANSICallbacks ansi;
} PF_UtilCallbacks;

typedef struct PF_InteractCallbacks {
    /* index -1 appends */
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
} PF_InteractCallbacks;

/* The basic suite: hands out the other suites by name and version. */
typedef A_long SPErr;
typedef struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, A_long version);
} SPBasicSuite;

/* A rectangle of a world in pixels, top row first; right and bottom are
   one past the last column and row. */
typedef struct PF_LRect {
    A_long left, top, right, bottom;
} PF_LRect;

typedef struct PF_InData {
    A_long appl_id;
    PF_TimeValue current_time;
    PF_TimeScale time_scale;
    PF_ProgPtr effect_ref;
    PF_UtilCallbacks* utils;
    PF_InteractCallbacks inter;
    SPBasicSuite* pica_basicP;
    /* At render: the part of the output the host will use (the rest may be
       left unset); an empty rectangle means all of it. */
    PF_LRect extent_hint;
} PF_InData;

typedef struct PF_OutData {
    A_u_long my_version;
    PF_OutFlags out_flags;
    PF_OutFlags2 out_flags2;
    A_long num_params;
    A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
} PF_OutData;

/* ------------------------------------------------------------------ suites */

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2

typedef struct PF_HandleSuite2 {
    PF_Handle (*host_new_handle)(A_HandleSize size);
    void* (*host_lock_handle)(PF_Handle handle);
    void (*host_unlock_handle)(PF_Handle handle);
    void (*host_dispose_handle)(PF_Handle handle);
    A_HandleSize (*host_get_handle_size)(PF_Handle handle);
    PF_Err (*host_resize_handle)(A_HandleSize new_size, PF_Handle* handle);
} PF_HandleSuite2;

typedef A_u_long PrPixelFormat;
/* First character in the lowest byte. */
#define PF_PIXEL_FORMAT_FOURCC(a, b, c, d) \
    ((PrPixelFormat)(A_u_char)(a) | (PrPixelFormat)(A_u_char)(b) << 8 | (PrPixelFormat)(A_u_char)(c) << 16 | (PrPixelFormat)(A_u_char)(d) << 24)
#define PrPixelFormat_BGRA_4444_8u PF_PIXEL_FORMAT_FOURCC('b', 'g', 'r', 'a')
#define PrPixelFormat_BGRA_4444_32f PF_PIXEL_FORMAT_FOURCC('B', 'G', 'r', 'a')

#define kPFPixelFormatSuite "PF Pixel Format Suite"
#define kPFPixelFormatSuiteVersion1 1

typedef struct PF_PixelFormatSuite1 {
    PF_Err (*ClearSupportedPixelFormats)(PF_ProgPtr effect_ref);
    PF_Err (*AddSupportedPixelFormat)(PF_ProgPtr effect_ref, PrPixelFormat format);
    PF_Err (*GetPixelFormat)(PF_EffectWorld* world, PrPixelFormat* format);
} PF_PixelFormatSuite1;

/* ------------------------------------------------------- command extras */

typedef struct PF_UserChangedParamExtra {
    PF_ParamIndex param_index;
} PF_UserChangedParamExtra;

typedef A_long PF_FunctionSelector;
enum {
    PF_Arbitrary_NEW_FUNC = 0,
    PF_Arbitrary_DISPOSE_FUNC = 1,
    PF_Arbitrary_COPY_FUNC = 2,
    PF_Arbitrary_FLAT_SIZE_FUNC = 3,
    PF_Arbitrary_FLATTEN_FUNC = 4,
    PF_Arbitrary_UNFLATTEN_FUNC = 5,
    PF_Arbitrary_INTERP_FUNC = 6,
    PF_Arbitrary_COMPARE_FUNC = 7,
    PF_Arbitrary_PRINT_SIZE_FUNC = 8,
    PF_Arbitrary_PRINT_FUNC = 9,
    PF_Arbitrary_SCAN_FUNC = 10
};

typedef A_long PF_ArbCompareResult;
enum { PF_ArbCompare_EQUAL = 0, PF_ArbCompare_LESS = 1, PF_ArbCompare_MORE = 2, PF_ArbCompare_NOT_EQUAL = 3 };

typedef struct PF_ArbParamsExtra {
    PF_FunctionSelector which_function;
    A_short id;
    union {
        struct {
            void* refconPV;
            PF_ArbitraryH* arbPH;
        } new_func_params;
        struct {
            void* refconPV;
            PF_ArbitraryH arbH;
        } dispose_func_params;
        struct {
            void* refconPV;
            PF_ArbitraryH src_arbH;
            PF_ArbitraryH* dst_arbPH;
        } copy_func_params;
        struct {
            void* refconPV;
            PF_ArbitraryH arbH;
            A_u_long* flat_data_sizePLu;
        } flat_size_func_params;
        struct {
            void* refconPV;
            PF_ArbitraryH arbH;
            A_u_long buf_sizeLu;
            void* flat_dataPV;
        } flatten_func_params;
        struct {
            void* refconPV;
            A_u_long buf_sizeLu;
            const void* flat_dataPV;
            PF_ArbitraryH* arbPH;
        } unflatten_func_params;
        struct {
            void* refconPV;
            PF_ArbitraryH left_arbH;
            PF_ArbitraryH right_arbH;
            PF_FpLong tF;
            PF_ArbitraryH* interpPH;
        } interp_func_params;
        struct {
            void* refconPV;
            PF_ArbitraryH a_arbH;
            PF_ArbitraryH b_arbH;
            PF_ArbCompareResult* compareP;
        } compare_func_params;
        struct {
            void* refconPV;
            PF_ArbitraryH arbH;
            A_u_long* print_sizePLu;
        } print_size_func_params;
        struct {
            void* refconPV;
            A_long print_flags;
            PF_ArbitraryH arbH;
            A_u_long print_sizeLu;
            A_char* print_bufferPC;
        } print_func_params;
        struct {
            void* refconPV;
            const A_char* bufPC;
            A_u_long bytes_to_scanLu;
            PF_ArbitraryH* arbPH;
        } scan_func_params;
    } u;
} PF_ArbParamsExtra;

/* ------------------------------------------------------------ entry points */

typedef void* PF_PluginDataPtr;

/* Registration callback: the host's context, then the effect's registration values. */
typedef PF_Err (*PF_PluginDataCB2)(PF_PluginDataPtr context, const A_u_char* name, const A_u_char* match_name,
                                   const A_u_char* category, const A_u_char* entry_point_name, A_long kind,
                                   A_long api_version_major, A_long api_version_minor, A_long reserved_info,
                                   const A_u_char* support_url);

typedef PF_Err (*PluginDataEntryFunction2Ptr)(PF_PluginDataPtr context, PF_PluginDataCB2 callback,
                                              SPBasicSuite* basic, const char* host_name, const char* host_version);

typedef PF_Err (*PF_EffectMainPtr)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                   PF_LayerDef* output, void* extra);

#ifdef __cplusplus
}
#endif

#endif
