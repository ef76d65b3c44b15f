// What a mesh cache needs of the context that owns it: the model being converted, the
// settings the conversion reads, and the entity paths of a definition's instances,
// which live sync and the export find in different ways.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvex_host/su_api.h"

class msContextBase {
public:
    // The renderer data version that switches the material-id rewrite of mesh variants.
    static constexpr int32_t kDataVersion701 = 701;

    virtual ~msContextBase() = default;

    // The UTF-8 entity paths of every placed instance of the definition that this
    // context knows.
    virtual std::vector<std::string> getInstancePaths(SUComponentDefinitionRef definition) = 0;

    // Sets the data version and its mode together: the mode is 1 exactly while the
    // version is 701.
    void SetDataVersion(int32_t version) {
        dataVersion_ = version;
        dataVersionMode_ = version == kDataVersion701 ? 1 : 0;
    }
    int32_t DataVersion() const { return dataVersion_; }
    int32_t DataVersionMode() const { return dataVersionMode_; }

    // The versions the renderer knows (0 and 701); the Ruby setter refuses the others.
    static bool IsKnownDataVersion(int32_t version) { return version == 0 || version == kDataVersion701; }

    // The host model this context converts.
    SUModelRef model = SU_INVALID;
    // On: the live context asks the scripts for its texture folder; off: it uses its own
    // folder under the temporary directory.
    bool textureFolderFromScripts = true;

protected:
    msContextBase() = default;
    msContextBase(const msContextBase&) = default;
    msContextBase& operator=(const msContextBase&) = default;

private:
    int32_t dataVersionMode_ = 0;
    int32_t dataVersion_ = 0;
};
