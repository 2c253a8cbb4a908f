// Parameter setup: registers Radius, Threshold and the alpha checkbox, in
// that order, after the input layer. One record is cleared once and reused;
// each registration rewrites only the fields of its own row.
#include <cstring>

#include "shell/global_data.h"
#include "shell/handlers.h"
#include "shell/params.h"

namespace velliq {

// Turns the kParamRows table into host parameters: each row fills one ParamDef according to its
// kind, and add_param hands it over before the next row overwrites it. The global data must
// already hold the string token, since every label is fetched through it.
VxErr ParamsSetup(InData* in, OutData* out) {
    const VxCallbacks* cb = in->callbacks;
    const uint64_t token = static_cast<GlobalData*>(*in->global_data)->string_token;
    // The checkbox stores this pointer, not a copy as the names are, so the text must outlive the
    // later fetches.
    const char* side_text = cb->string_fetch(token, kAlphaRow.name_string, 0, 0);

    ParamDef def;
    // Clears what no case writes; after the first row, the union also carries the previous row's
    // bytes.
    std::memset(&def, 0, sizeof def);

    for (const ParamRow& row : kParamRows) {
        def.kind = row.kind;
        switch (row.kind) {
            case PARAM_KIND_SLIDER: {
                cb->copy_text(def.name, cb->string_fetch(token, row.name_string, 0, 0));
                def.value_text[0] = 0;
                def.value_desc[0] = 0;
                VxSliderDef& s = def.u.slider;
                s.valid_min = s.slider_min = row.min;
                s.valid_max = s.slider_max = row.max;
                s.default_value = s.value = row.default_value;
                break;
            }
            case PARAM_KIND_FIXED_SLIDER: {
                cb->copy_text(def.name, cb->string_fetch(token, row.name_string, 0, 0));
                def.value_text[0] = 0;
                def.value_desc[0] = 0;
                VxFixedSliderDef& f = def.u.fixed;
                f.valid_min = f.slider_min = row.min;
                f.valid_max = f.slider_max = row.max;
                f.default_value = f.value = row.default_value;
                f.precision = row.precision;
                f.display_flags = row.display_flags;
                break;
            }
            case PARAM_KIND_CHECKBOX: {
                // Without this the checkbox would show the previous row's name.
                def.name[0] = 0;
                VxCheckboxDef& c = def.u.checkbox;
                c.value = row.default_value;
                // Narrowed to a byte, unlike value: 1 stays 1, but 256 would become 0.
                c.default_value = static_cast<uint8_t>(row.default_value);
                c.side_text = side_text;
                break;
            }
        }
        const VxErr err = cb->add_param(in->effect_ref, -1, &def);
        // Leaves earlier rows registered and num_params unwritten.
        if (err != ERR_NONE) return err;
    }
    out->num_params = PARAM_COUNT;
    return ERR_NONE;
}

}  // namespace velliq
