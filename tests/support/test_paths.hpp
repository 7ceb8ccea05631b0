#pragma once
// The folders tests read from and write to. They are compiled into one small generated file per test
// program rather than passed on every compiler command line, so the test objects do not depend on where
// the checkout lies and a compiler cache can share them between clones.
#include <string>

namespace test_paths {

// tests/fixtures of the checkout: fonts, images, animations, the fake ffmpeg and the Python stand-in.
const std::string& fixtures();
// tests/data of the library whose test program this is.
const std::string& test_data();
// The top of the build tree (where the tarnivolk program and failure images are).
const std::string& binary_dir();

}  // namespace test_paths
