/*
 * Loads layered images from zip archives built in memory and checks what comes back. Most tests
 * compose a stack.xml and its images, pass the bytes to load_ora_from_data under a name, and
 * inspect the returned image. That image carries two lists, both in the reverse of the XML order:
 * layer_names, which keeps layers whose picture failed, and the decoded layers in content, which
 * leaves them out. A successful load can be found again with cache_get under the same name, while
 * a broken archive must give null and store nothing. The last test drives the zip reader directly,
 * to check its size limits.
 */
#include "renderer_core/ora.hpp"

#include "renderer_core/zip_reader.hpp"
#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace renderer_core::image_cache {
namespace {

using Names = std::vector<std::string>;

std::string zip(const std::vector<fixtures::ZipEntry>& entries) {
  return fixtures::make_zip(entries);
}

// An archive with a stack.xml of the given root attributes and layers, and every named image.
std::string ora(std::string_view root_attributes, std::string_view layers,
                std::vector<fixtures::ZipEntry> images = {}) {
  // stack.xml goes in front of the images, so it is the first entry of the archive. The attributes
  // and layers are pasted in unescaped, so callers must pass valid XML fragments.
  images.insert(images.begin(), {"stack.xml", "<?xml version='1.0'?><image " + std::string(root_attributes) +
                                                  "><stack>" + std::string(layers) + "</stack></image>"});
  return zip(images);
}

// The reference points into the image, so the ImageRef must outlive it. std::get throws if the
// content holds something other than layers.
const OraLayers& layers_of(const ImageRef& image) {
  return std::get<OraLayers>(image->content);
}

// Names of the decoded layers alone, bottom first; image->layer_names is the list that also has
// the failed ones.
Names layer_list(const ImageRef& image) {
  Names names;
  for (const auto& layer : layers_of(image)) names.push_back(layer.name);
  return names;
}

// The three pictures differ in size (2x1, 1x1, 1x2), so a layer's dimensions tell which one was
// decoded.
const std::string kRed = fixtures::solid_png(2, 1, {255, 0, 0, 255});
const std::string kHalfGreen = fixtures::solid_png(1, 1, {0, 255, 0, 128});
const std::string kBlue = fixtures::solid_jpeg(1, 2, {0, 0, 255});

// A layer that fails must not fail the file. B names no entry, E differs in case, F is not an
// image and G has no src, so those four appear in layer_names but have no pixels. Three decoded
// layers remain: index 0 is the unnamed one, 1 is C and 2 is A.
TEST(OraTest, LayersRunBottomUpAndFailedLayersKeepOnlyTheirNames) {
  const auto bytes = ora("w='3' h='2'",
                         "<layer name='A' src='data/a.png' x='1' y='-1'/>"
                         "<layer name='B' src='data/missing.png'/>"
                         "<layer name='C' src='data/c.jpg'/>"
                         "<layer src='data/a.png'/>"
                         "<layer name='E' src='DATA/A.PNG'/>"  // names match exactly
                         "<layer name='F' src='data/garbage.png'/>"
                         "<layer name='G'/>",
                         {{"data/a.png", kRed}, {"data/c.jpg", kBlue}, {"data/garbage.png", "not an image"}});
  const auto image = load_ora_from_data("stack.ora", bytes);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(fixtures::strings(image->layer_names), (Names{"G", "F", "E", "", "C", "B", "A"}));
  EXPECT_EQ(layer_list(image), (Names{"", "C", "A"}));
  EXPECT_EQ(image->size, (ImageSize{3, 2}));
  // Loading also stores the image: the cache must hand back the same object, not an equal copy.
  EXPECT_EQ(cache_get(ImageKey::whole("stack.ora")), image);

  const auto& a = layers_of(image)[2];
  EXPECT_EQ(a.x, 1);
  EXPECT_EQ(a.y, -1);
  EXPECT_EQ(a.pixels.width, 2u);
  EXPECT_EQ(a.pixels.pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
  EXPECT_EQ(layers_of(image)[1].pixels.height, 2u);  // the JPEG layer
}

TEST(OraTest, LayerPixelsArePremultiplied) {
  const auto image =
      load_ora_from_data("p.ora", ora("w='1' h='1'", "<layer src='g.png'/>", {{"g.png", kHalfGreen}}));
  ASSERT_NE(image, nullptr);
  // Green 255 at alpha 128 becomes 255 * 128 / 255 = 128, and the alpha itself stays 128.
  EXPECT_EQ(layers_of(image)[0].pixels.pixels, (std::vector<std::uint8_t>{0, 128, 0, 128}));
}

// The whole text must be one decimal integer that fits 32 bits; a leading plus is accepted, while
// blanks, fractions, exponents and hex are not. Anything else counts as 0 instead of dropping the
// layer. Both int32 limits are tried, along with 2147483648, the first value past the upper one.
TEST(OraTest, OffsetsAreStrictIntegersElseZero) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"-10", -10},
      {"+5", 5},
      {"0", 0},
      {"3.5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"99999999999", 0},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", 0},
      {"+-5", 0},
      {"--5", 0},
      {"-", 0},
      {"", 0},
      {"0x10", 0},
      {"1e3", 0}};
  std::string layers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    layers += "<layer name='" + std::to_string(i) + "' src='r.png' x='" + cases[i].first + "' y='" +
              cases[i].first + "'/>";
  }
  layers += "<layer name='absent' src='r.png'/>";
  const auto image = load_ora_from_data("xy.ora", ora("w='1' h='1'", layers, {{"r.png", kRed}}));
  ASSERT_NE(image, nullptr);
  const auto& decoded = layers_of(image);
  ASSERT_EQ(decoded.size(), cases.size() + 1);
  EXPECT_EQ(decoded.front().x, 0);  // bottom layer: the one without offsets
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The decoded order is reversed and index 0 is taken by the absent layer, so case i sits at
    // size - i: of the 16 cases, the first is at 16 and the last at 1.
    const auto& layer = decoded[cases.size() - i];
    EXPECT_EQ(layer.x, cases[i].second) << "x='" << cases[i].first << "'";
    EXPECT_EQ(layer.y, cases[i].second) << "y='" << cases[i].first << "'";
  }
}

struct SizeCase {
  std::string name;
  std::string attributes;
  // Empty means that the load must return null.
  std::optional<ImageSize> size;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class OraSizeTest : public ::testing::TestWithParam<SizeCase> {};

// An empty stack is still a valid picture: it has a size, no layers, and a layer_names list that
// exists but is empty.
TEST_P(OraSizeTest, RootWidthAndHeight) {
  const auto& c = GetParam();
  const auto image = load_ora_from_data("s.ora", ora(c.attributes, ""));
  ASSERT_EQ(image != nullptr, c.size.has_value());
  if (!image) return;
  EXPECT_EQ(image->size, *c.size);
  EXPECT_TRUE(layers_of(image).empty());
  EXPECT_TRUE(image->layer_names->empty());
}

// Sizes may be fractional, signed or in exponent form, and an attribute's namespace prefix is
// ignored. Both must be present, finite and not negative; 1e39 is a valid number but exceeds the
// largest float, about 3.4e38. The case names become test names, so they must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Stacks, OraSizeTest,
    ::testing::Values(SizeCase{"Fraction", "w='1920.5' h='1080'", ImageSize{1920.5f, 1080}},
                      SizeCase{"SignAndExponent", "w='+1e3' h='.5'", ImageSize{1000, 0.5f}},
                      SizeCase{"PrefixedAttributes", "a:w='4' b:h='5.'", ImageSize{4, 5}},
                      SizeCase{"NotANumber", "w='wide' h='1'", std::nullopt},
                      SizeCase{"MissingHeight", "w='1'", std::nullopt},
                      SizeCase{"Blank", "w=' 1' h='1'", std::nullopt},
                      SizeCase{"Hexadecimal", "w='0x10' h='1'", std::nullopt},
                      SizeCase{"Negative", "w='-1' h='1'", std::nullopt},
                      SizeCase{"Infinite", "w='1' h='inf'", std::nullopt},
                      SizeCase{"NaN", "w='NaN' h='1'", std::nullopt},
                      SizeCase{"BeyondFloat", "w='1e39' h='1'", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The prefixed x:stack counts as the stack although another element precedes it. Layers inside its
// nested stack or group, and those of the second stack, must not even show up in layer_names.
TEST(OraTest, OnlyTheFirstStackAndItsDirectLayersAreRead) {
  const auto bytes = zip({{"stack.xml",
                           "<image w='1' h='1'><thumb/><x:stack><layer name='top' src='r.png'/>"
                           "<stack><layer name='nested' src='r.png'/></stack>"
                           "<group><layer name='grouped' src='r.png'/></group></x:stack>"
                           "<stack><layer name='second' src='r.png'/></stack></image>"},
                          {"r.png", kRed}});
  const auto image = load_ora_from_data("n.ora", bytes);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(fixtures::strings(image->layer_names), (Names{"top"}));
}

TEST(OraTest, ZstandardEntriesAreDecodedAndChecked) {
  const std::string stack = "<image w='2' h='1'><stack><layer name='L' src='r.png'/></stack></image>";
  const auto image =
      load_ora_from_data("z.ora", fixtures::make_zstd_zip({{"stack.xml", stack}, {"r.png", kRed}}));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(layer_list(image), (Names{"L"}));

  // A bad checksum on stack.xml fails the whole load, unlike one on a layer's picture, which costs
  // just that layer.
  auto damaged = fixtures::make_zstd_zip({{"stack.xml", stack}, {"r.png", kRed}});
  damaged[14] ^= 1;  // the CRC-32 field of the first local header: stack.xml's checksum no longer matches
  // The central directory repeats the CRC-32 at offset 16 of its record. Flipping the same bit
  // there keeps both copies equal, so the mismatch is with the data and not between the headers.
  damaged[damaged.find("PK\x01\x02") + 16] ^= 1;
  EXPECT_EQ(load_ora_from_data("z2.ora", damaged), nullptr);
}

TEST(OraTest, DamagedLayerIsDropped) {
  // The damage is aimed at text appended after the complete PNG, so the picture's own bytes stay
  // intact and the entry's checksum is what gives the damage away.
  auto bytes = ora("w='1' h='1'", "<layer name='ok' src='a.png'/><layer name='bad' src='b.txt'/>",
                   {{"a.png", kRed}, {"b.txt", kHalfGreen + "TAIL-OF-B", true}});
  fixtures::damage(bytes, "TAIL-OF-B");
  const auto image = load_ora_from_data("d.ora", bytes);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(layer_list(image), (Names{"ok"}));
}

struct BrokenCase {
  std::string name;
  // A function rather than the bytes, so each archive is built when its test runs and not while
  // the cases are registered.
  std::function<std::string()> make;
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
};

class BrokenOraTest : public ::testing::TestWithParam<BrokenCase> {};

// A failed load must leave no entry behind, or a later lookup would find a broken picture.
TEST_P(BrokenOraTest, IsAbsentAndNotStored) {
  EXPECT_EQ(load_ora_from_data("broken.ora", GetParam().make()), nullptr);
  EXPECT_EQ(cache_get(ImageKey::whole("broken.ora")), nullptr);
}

std::string stack_only(std::string name, std::string stack_xml) {
  return zip({{std::move(name), std::move(stack_xml), true}});
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenOraTest,
    ::testing::Values(
        BrokenCase{"NotAnArchive", [] { return std::string("stack.xml"); }},
        BrokenCase{"Truncated",
                   [] {
                     const auto b = ora("w='1' h='1'", "<layer src='r.png'/>", {{"r.png", kRed}});
                     // A zip ends with the record that locates its directory, so the first half
                     // alone cannot be opened as an archive.
                     return b.substr(0, b.size() / 2);
                   }},
        BrokenCase{"NoStackXml",
                   [] { return stack_only("stack.xm", "<image w='1' h='1'><stack/></image>"); }},
        BrokenCase{"StackXmlInOtherCase",
                   [] { return stack_only("Stack.xml", "<image w='1' h='1'><stack/></image>"); }},
        BrokenCase{"MalformedXml",
                   [] { return stack_only("stack.xml", "<image w='1' h='1'><stack></image>"); }},
        BrokenCase{"NotUtf8",
                   [] { return stack_only("stack.xml", "<image w='1' h='1' n='\xff'><stack/></image>"); }},
        BrokenCase{"NoStack", [] { return stack_only("stack.xml", "<image w='1' h='1'><layer/></image>"); }},
        BrokenCase{"CorruptedChecksum",
                   [] {
                     auto b = stack_only("stack.xml", "<image w='1' h='1'><stack/></image>");
                     // The damage falls inside the stack element, so the content no longer matches
                     // the checksum recorded for it.
                     fixtures::damage(b, "<stack/>");
                     return b;
                   }}),
    [](const auto& info) { return info.param.name; });

// read takes a limit for the single entry and a budget shared by successive reads, which it lowers
// by the size of what it returns. Entry a has 1000 bytes: a limit of 999 refuses it and leaves the
// budget at 1500, a limit of exactly 1000 admits it and leaves 500, and a second read of it no
// longer fits. The 10 bytes of b still do.
TEST(ZipReaderTest, EntrySizeAndTotalBudgetAreCapped) {
  const auto archive = fixtures::make_zstd_zip({{"a", std::string(1000, 'a')}, {"b", std::string(10, 'b')}});
  // Before "::" the compiler looks for namespaces and types alone, so the zip() helper above does
  // not hide the namespace of the same name.
  const auto reader = zip::ZipReader::open(archive);
  ASSERT_NE(reader, nullptr);
  std::size_t budget = 1500;
  EXPECT_FALSE(reader->read("a", 999, budget));
  EXPECT_EQ(budget, 1500u);
  EXPECT_TRUE(reader->read("a", 1000, budget));
  EXPECT_EQ(budget, 500u);
  EXPECT_FALSE(reader->read("a", 1000, budget));  // read again, over what remains
  EXPECT_TRUE(reader->read("b", 1000, budget));
  // The explicit length keeps the NUL in the name. It must not be cut to "b", which exists and
  // would still fit the budget.
  EXPECT_FALSE(reader->read(std::string("b\0c", 3), 1000, budget));
}

}  // namespace
}  // namespace renderer_core::image_cache
