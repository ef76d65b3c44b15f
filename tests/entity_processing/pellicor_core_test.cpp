// The parts of the push that are plain computation or library binding, checked against
// the host stand-in's own matrix functions and hand-worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "entity_processing/face_push.h"
#include "entity_processing/model_push.h"
#include "entity_processing/push_state.h"
#include "entity_processing/scene_walker.h"
#include "orvex_host/su_api.h"

namespace pellicor {
namespace {

Matrix4D HostTransform(double rotate_z_degrees, double sx, double tx, double ty, double tz) {
    const double a = rotate_z_degrees * M_PI / 180.0;
    // Column-major, translation in 12..14: the host's layout.
    return {sx * std::cos(a), sx * std::sin(a), 0, 0, -std::sin(a), std::cos(a), 0, 0, 0, 0, 1, 0, tx, ty, tz, 1};
}

TEST(RendererMatrix, ExchangesTheFirstTwoAxesAndConvertsTheTranslation) {
    // A rotation of 90 degrees about z with a translation: the renderer sees it mirrored
    // through the x = y plane, in centimetres.
    Matrix4F walk;
    const Matrix4D host = HostTransform(90, 1, 10, 20, 30);
    for (int i = 0; i < 16; ++i) walk[i] = static_cast<float>(host[i]);
    const Matrix4F r = ToRendererMatrix(walk);
    // Host point (1, 0, 0) goes to (10, 21, 30). The renderer gets the point in centimetres
    // with x and y exchanged, (0, 2.54, 0), and must place it at (21, 10, 30) x 2.54.
    const float p[3] = {r[4] * 2.54f + r[12], r[5] * 2.54f + r[13], r[6] * 2.54f + r[14]};
    EXPECT_NEAR(p[0], 21 * 2.54f, 1e-4);
    EXPECT_NEAR(p[1], 10 * 2.54f, 1e-4);
    EXPECT_NEAR(p[2], 30 * 2.54f, 1e-4);
    EXPECT_EQ(r[15], 1.0f);
    EXPECT_EQ(r[12], 20.0f * 2.54f);  // the translation is scaled as a float
}

TEST(RendererMatrix, ComposeAgreesWithTheHostsMultiply) {
    const Matrix4D parent = HostTransform(30, 2, 5, -7, 1);
    const Matrix4D child = HostTransform(-75, 0.5, 1, 2, 3);
    SUTransformation t1, t2, expected;
    std::copy(parent.begin(), parent.end(), t1.values);
    std::copy(child.begin(), child.end(), t2.values);
    ASSERT_EQ(SUTransformationMultiply(&t1, &t2, &expected), SU_ERROR_NONE);

    const Matrix4D d = ComposeMatrixD(parent.data(), child.data());
    Matrix4F parent_f;
    for (int i = 0; i < 16; ++i) parent_f[i] = static_cast<float>(parent[i]);
    const Matrix4F f = ComposeMatrixF(parent_f, child.data());
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(d[i], expected.values[i], 1e-12) << i;
        EXPECT_NEAR(f[i], expected.values[i], 1e-5) << i;
    }
}

TEST(FaceGeometry, NormalsFollowTheCofactorMatrix) {
    struct Case {
        Matrix4D m;
        SUVector3D in, out;
    } cases[] = {
        // A stretch along x tilts a diagonal normal towards y, as the inverse transpose does.
        {{2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 9, 9, 9, 1}, {1, 1, 0}, {1 / std::sqrt(5.0), 2 / std::sqrt(5.0), 0}},
        // A mirror: the cofactor matrix carries the negative determinant.
        {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 1}, {0, 0, -1}},
        // A rotation keeps the length.
        {HostTransform(90, 1, 0, 0, 0), {1, 0, 0}, {0, 1, 0}},
        // Nothing left of the matrix: the zero vector, not NaN.
        {Matrix4D{}, {0, 0, 1}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const SUVector3D n = TransformNormal(c.m, c.in);
        EXPECT_NEAR(n.x, c.out.x, 1e-12);
        EXPECT_NEAR(n.y, c.out.y, 1e-12);
        EXPECT_NEAR(n.z, c.out.z, 1e-12);
    }
}

TEST(FaceGeometry, TextureCoordinatesDivideByQAndFlipT) {
    float uv[2];
    TextureCoordinate(3, 4, 2, 0.5, 10, uv);
    EXPECT_FLOAT_EQ(uv[0], 0.75f);
    EXPECT_FLOAT_EQ(uv[1], -20.0f);
    TextureCoordinate(3, 4, 0, 1, 1, uv);  // would divide by zero
    EXPECT_EQ(uv[0], 0.0f);
    EXPECT_EQ(uv[1], 0.0f);
}

TEST(ImageMaterial, XmlKeepsItsFixedTextAndEscapesNamesAndPaths) {
    const std::u16string xml = MakeImageMaterialXml(u"a.png", u"/tmp/t/7_a.png");
    EXPECT_EQ(xml.substr(0, 37), u"<Material><Name>a.png</ Name><Type>Cu");
    EXPECT_NE(xml.find(u"<DiffuseTexture><Filepath>/tmp/t/7_a.png</Filepath><Brightness>1.0</Brightness>"),
              std::u16string::npos);
    const std::u16string tail = u"<Rotation>0.0</Rotation></DiffuseTexture></Material>";
    EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);

    const std::u16string hostile = MakeImageMaterialXml(u"<b>&\"'.png", u"/t/1_<b>&.png");
    EXPECT_NE(hostile.find(u"<Name>&lt;b&gt;&amp;&quot;&apos;.png</ Name>"), std::u16string::npos);
    EXPECT_NE(hostile.find(u"<Filepath>/t/1_&lt;b&gt;&amp;.png</Filepath>"), std::u16string::npos);
}

TEST(ImageMaterial, BaseNameFollowsTheLastBackslash) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\d\\facade.png", "facade.png"},
        {"facade.png", "facade.png"},
        {"dir\\", ""},
        {"", ""},
        {"a/b.png", "a/b.png"},  // only a backslash separates
    };
    for (const auto& [name, base] : cases) EXPECT_EQ(ImageBaseName(name), base) << name;
}

TEST(ProgressTexts, SpacesPadTheFixedColumns) {
    EXPECT_EQ(FaceProgressText(5), std::u16string(43, u' ') + u"5%");
    EXPECT_EQ(FaceProgressText(10), std::u16string(41, u' ') + u"10%");
    EXPECT_EQ(FaceProgressText(90), std::u16string(41, u' ') + u"90%");
    EXPECT_EQ(MaterialProgressText(5), u"         Exporting materials - 5%");
    EXPECT_EQ(MaterialProgressText(33), u"       Exporting materials - 33%");
    EXPECT_EQ(DecimalText(0), u"0");
    EXPECT_EQ(DecimalText(-42), u"-42");
    EXPECT_EQ(DecimalText(std::numeric_limits<std::int64_t>::min()), u"-9223372036854775808");
    EXPECT_EQ(DecimalText(std::numeric_limits<std::int64_t>::max()), u"9223372036854775807");
}

TEST(PluginTable, LoadsByNameAndResetsOnFailure) {
    PluginFunctions table;
    ASSERT_NO_THROW(LoadPlugin(table, ORVEX_PLUGIN_LIBRARY));
    EXPECT_NE(table.addMaterial, nullptr);
    EXPECT_NE(table.maxAddTriangles, nullptr);
    EXPECT_NE(table.duplicateNode, nullptr);
    EXPECT_NE(table.setGenMatInstances, nullptr);

    // A library without the push's functions: the error names the first one missing, and
    // nothing of the earlier load is left to call.
    try {
        LoadPlugin(table, ORVEX_PROGRESS_LIBRARY);
        FAIL() << "loaded a library without AddMaterial";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("has no function AddMaterial"), std::string::npos) << e.what();
    }
    EXPECT_EQ(table.addMaterial, nullptr);
    EXPECT_EQ(table.deleteNode, nullptr);

    ASSERT_NO_THROW(LoadPlugin(table, ORVEX_PLUGIN_LIBRARY));
    try {
        LoadPlugin(table, "/no/such/libOrvexPlugin.so");
        FAIL() << "loaded a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/no/such/libOrvexPlugin.so"), std::string::npos) << e.what();
    }
    EXPECT_EQ(table.maxAddTriangles, nullptr);
}

}  // namespace
}  // namespace pellicor
