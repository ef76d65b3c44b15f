// Textures of materials: made for a new material, and edited as the user edits them in
// the host's material editor.
#include "orvex_host/model.h"

namespace orvex_host {

void Model::setMaterialTexture(Material* m, const MaterialSpec& spec) {
    std::unique_lock lock(mutex);
    m->type = spec.type;
    if (spec.type == MaterialType::Colored) {
        // The texture entity stays in the model: handles to it must not dangle.
        m->texture = nullptr;
        return;
    }
    // The host makes a new texture for every image loaded into a material.
    m->texture = makeTextureLocked(spec);
}

Texture* Model::makeTextureLocked(const MaterialSpec& spec) {
    Texture* t = makeEntity<Texture>();
    t->file_name = spec.texture_file;
    t->source_path = spec.texture_source;
    t->width = spec.texture_width;
    t->height = spec.texture_height;
    t->s_scale = spec.repeat_width > 0 ? 1.0 / spec.repeat_width : 1.0;
    t->t_scale = spec.repeat_height > 0 ? 1.0 / spec.repeat_height : 1.0;
    t->use_alpha = spec.use_alpha;
    return t;
}

}  // namespace orvex_host
