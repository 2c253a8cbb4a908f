// Loads an effect module from a path and finds its two exports.
#pragma once

#include <string>

#include "effect/boundary/vx_effect.h"
#include "effect/boundary/vx_strings.h"

namespace vxhost {

class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads the module; "" on success, otherwise a one-line message.
    std::string Load(const std::string& path);
    void Unload();

    bool loaded() const { return library_ != nullptr; }
    VxEffectMain entry() const { return entry_; }
    // The address of the exported word that holds the string table's address.
    VxStringTable* const* string_table_word() const { return zref_; }
    const std::string& path() const { return path_; }

private:
    void* library_ = nullptr;
    VxEffectMain entry_ = nullptr;
    VxStringTable* const* zref_ = nullptr;
    std::string path_;
};

}  // namespace vxhost
