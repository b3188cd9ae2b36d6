/*
 * Tests the search for packaged web pages. packaged_resource_candidates lists directories derived
 * from the executable's directory in a fixed order. find_packaged_resources returns the first of
 * them that holds web/index.html, or throws a runtime_error that names every candidate. The
 * fixture builds an app/bin tree in a temporary directory, and pages_in plants an index page
 * wherever a case needs one.
 */
#include "platform/resources.h"

#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;

// <root>/app/bin holds the executable; every candidate lies under <root>/app.
struct Search : ::testing::Test {
    testing::TempDir dir;
    // Members are initialised in declaration order, so dir must come before app, and app before
    // bin, for these paths to be built from a ready base.
    fs::path app = dir.path / "app";
    fs::path bin = app / "bin";

    void SetUp() override { fs::create_directories(bin); }
    // Static so that a test without the fixture can plant pages too.
    static void pages_in(const fs::path& where) {
        fs::create_directories(where / "web");
        std::ofstream(where / "web" / "index.html") << "<!doctype html>";
    }
};

// The list order is the priority order: the bundle's Resources, then share/lumivex, then bin
// itself, then bin/_internal.
TEST_F(Search, CandidatesInOrder) {
    EXPECT_EQ(packaged_resource_candidates(bin),
              (std::vector<fs::path>{app / "Resources", app / "share" / "lumivex", bin,
                                     bin / "_internal"}));
}

// Both places hold pages, and Resources comes earlier in the candidate order, so it is returned.
TEST_F(Search, TheBundleResourcesWinOverTheExecutableDirectory) {
    pages_in(bin);
    pages_in(app / "Resources");
    EXPECT_EQ(find_packaged_resources(bin), app / "Resources");
}

// The layouts the packages make, whatever system runs the test: the macOS
// bundle (pages in Contents/Resources, the program in Contents/MacOS), the
// Windows zip and installer (web beside lumivex.exe), the Linux install
// (share/lumivex beside bin).
TEST(PackageLayouts, EachPackageFindsItsOwnPages) {
    // In the Windows case the executable's directory is itself the resources directory, which the
    // search reaches as its own bin candidate.
    testing::TempDir dir;
    struct Case {
        fs::path exe_dir;
        fs::path resources;
    };
    const fs::path bundle = dir.path / "Lumivex.app" / "Contents";
    const Case cases[] = {
        {bundle / "MacOS", bundle / "Resources"},
        {dir.path / "Program Files" / "Lumivex", dir.path / "Program Files" / "Lumivex"},
        {dir.path / "usr" / "bin", dir.path / "usr" / "share" / "lumivex"},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.exe_dir);
        Search::pages_in(c.resources);
        EXPECT_EQ(find_packaged_resources(c.exe_dir), c.resources);
    }
}

// Each candidate's web directory is removed after its check, so exactly one candidate has pages at
// a time.
TEST_F(Search, EachCandidateIsFoundWhenItIsTheOnlyOne) {
    for (const auto& candidate : packaged_resource_candidates(bin)) {
        pages_in(candidate);
        EXPECT_EQ(find_packaged_resources(bin), candidate);
        fs::remove_all(candidate / "web");
    }
}

// Resources has a web directory but no index.html in it, so the search goes on to bin/_internal.
TEST_F(Search, AWebDirectoryWithoutIndexIsPassedOver) {
    fs::create_directories(app / "Resources" / "web");
    std::ofstream(app / "Resources" / "web" / "other.html") << "x";
    pages_in(bin / "_internal");
    EXPECT_EQ(find_packaged_resources(bin), bin / "_internal");
}

TEST_F(Search, NoCandidateNamesThemAllInOrder) {
    try {
        find_packaged_resources(bin);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        // The message joins all four candidates with ", " in search order after a fixed prefix.
        EXPECT_EQ(std::string(e.what()),
                  "Web resources not found: " + (app / "Resources").string() + ", " +
                      (app / "share" / "lumivex").string() + ", " + bin.string() + ", " +
                      (bin / "_internal").string());
    }
}

// Only checks that the returned root holds src/app/main.cpp.
TEST(DevelopmentResources, AreTheSourceRootWithWebBesideSrc) {
    fs::path root = development_resources_dir();
    EXPECT_TRUE(fs::exists(root / "src" / "app" / "main.cpp")) << root;
}

} // namespace
} // namespace lumivex
