#pragma once
// The faces that lie directly in one entities collection (a definition's, or the model's
// root entities) as one triangle mesh: positions, normals, texture coordinates and one
// material id per triangle. Groups and instances are not entered; the model walk and the
// mesh cache call this once per collection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "converter/ms/mesh.h"
#include "orvex_host/su_api.h"

// What a material-id function may be told about the texture writer. Nothing here uses a
// texture writer, so it always arrives with every member null or 0.
struct TextureWriterlInfo {
    SUTextureWriterRef texture_writer = SU_INVALID;
    int32_t texture_id = 0;
    SUFaceRef face = SU_INVALID;
};

// The id under which a host material (invalid for "no material") is registered in the
// caller's material table. An empty function gives every material id 0.
using MaterialIdFunction = std::function<int32_t(SUMaterialRef, const TextureWriterlInfo&)>;

// One face as the host's mesh helper gives it, converted to floats.
struct FaceMeshData {
    std::vector<float> positions;  // 3 per vertex
    std::vector<float> normals;    // 3 per vertex
    std::vector<float> front_uv;   // 2 per vertex
    std::vector<float> back_uv;    // 2 per vertex; empty unless the back side is used
    std::vector<int32_t> indices;  // 3 per triangle, winding reversed
};

using UvScale = std::pair<double, double>;  // u factor, v factor

// The selection scope of a running export: with ActiveExportRange 1 (selection only), the
// faces of SelectionScopeEntities that are not selected are left out. The export sets both
// before it converts anything and resets them (null, 0) when it has finished; outside an
// export nothing is filtered.
extern std::atomic<SUEntitiesRef> SelectionScopeEntities;
extern std::atomic<int32_t> ActiveExportRange;

// The export's scope belongs to the export: live sync, which may convert at the same
// time, marks its threads with this while they convert, and they are never filtered.
class LiveConversionScope {
public:
    LiveConversionScope();
    ~LiveConversionScope();
    LiveConversionScope(const LiveConversionScope&) = delete;
    LiveConversionScope& operator=(const LiveConversionScope&) = delete;
    static bool Active();

private:
    bool previous_;
};

// Empty when the collection holds no faces at all; otherwise a pooled mesh with identity
// transform holding every face that is visible (and in scope), possibly none.
std::shared_ptr<ms::Mesh> BuildMeshFromFaces(SUEntitiesRef entities, MaterialIdFunction material_id);
// The same mesh, its faces built in chunks of kFacesPerChunk on the task runtime's workers
// and joined in order; the material-id function is then called from several threads.
constexpr size_t kFacesPerChunk = 256;
std::shared_ptr<ms::Mesh> BuildMeshFromFacesParallel(SUEntitiesRef entities, MaterialIdFunction material_id);
// One face; empty when its triangulation has fewer than 3 vertices. A face whose material
// comes from its back side carries the negated id, its back coordinates in channel 0.
std::shared_ptr<ms::Mesh> BuildFaceMesh(SUFaceRef face, MaterialIdFunction material_id);
FaceMeshData ExtractFaceMeshData(SUMeshHelperRef helper, bool use_back, UvScale front_scale, UvScale back_scale);
void FillMeshFromFaceData(const FaceMeshData& data, std::shared_ptr<ms::Mesh> mesh);
