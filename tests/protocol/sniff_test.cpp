#include "protocol/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pricelist::http {
namespace {

using namespace std::literals;

constexpr auto html = "text/html; charset=utf-8"sv;
constexpr auto xml = "text/xml; charset=utf-8"sv;
constexpr auto plain = "text/plain; charset=utf-8"sv;
constexpr auto binary = "application/octet-stream"sv;

// `prefix`, padded with `fill` to `size` bytes, then `suffix`.
std::string padded(std::string_view prefix, std::size_t size, char fill, std::string_view suffix = {}) {
  std::string out(prefix);
  out.resize(size, fill);
  out += suffix;
  return out;
}

// The list page of a new process, exactly as the handler writes it.
const std::string listPage =
    "\n<h1>Items</h1>\n<table>\n    <tr>\n        <th> Item </th>\n        <th> Price </th>\n    </tr>\n    "
    "\n        <tr>\n            <td>shoes</td>\n            <td>$50.00</td>\n        </tr>\n    "
    "\n        <tr>\n            <td>socks</td>\n            <td>$5.00</td>\n        </tr>\n    "
    "\n</table>\n";

// An ftyp box of `boxSize` bytes: major brand, minor version, compatible brands.
std::string ftypBox(std::string_view boxSize, std::string_view major, std::string_view compatible) {
  std::string box =
      std::string(boxSize) + "ftyp" + std::string(major) + "\0\0\0\0"s + std::string(compatible);
  return box;
}

// Two frame headers that pass the frame test as the sniffing rules word it
// (version bits 11, layer bits 10, protection bit set): bit-rate index 9 of
// the MPEG-2.5 table (80000), 44100 Hz, no padding, so the next frame starts
// 80000 * 144 / 44100 = 261 bytes on.
const std::string mp3Frames = padded("\xFF\xFD\x90\0"s, 261, '\0', "\xFF\xFD\x90\0"s) + std::string(35, '\0');

struct sniffCase {
  const char* name;
  std::string body;
  std::string_view type;
};

void PrintTo(const sniffCase& c, std::ostream* out) { *out << c.name; }

class SniffTable : public testing::TestWithParam<sniffCase> {};

TEST_P(SniffTable, DetectsType) { EXPECT_EQ(sniffContentType(GetParam().body), GetParam().type); }

std::string caseName(const testing::TestParamInfo<sniffCase>& info) { return info.param.name; }

// One case per HTML signature, each in the order they are tried.
INSTANTIATE_TEST_SUITE_P(
    HtmlSignatures, SniffTable,
    testing::Values(sniffCase{"Doctype", "<!DOCTYPE HTML>\n<p>", html}, sniffCase{"Html", "<HTML>", html},
                    sniffCase{"Head", "<head>", html}, sniffCase{"Script", "<script>alert(1)</script>", html},
                    sniffCase{"Iframe", "<iframe src=x>", html}, sniffCase{"H1", "<h1>Items</h1>", html},
                    sniffCase{"Div", "<div>", html}, sniffCase{"Font", "<font size=2>", html},
                    sniffCase{"Table", "<table>", html}, sniffCase{"A", "<a href=x>", html},
                    sniffCase{"Style", "<style>", html}, sniffCase{"Title", "<title>", html},
                    sniffCase{"B", "<b>", html}, sniffCase{"Body", "<body>", html},
                    sniffCase{"Br", "<br>", html}, sniffCase{"P", "<p>", html},
                    sniffCase{"Comment", "<!-- x -->", html}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    HtmlMatching, SniffTable,
    testing::Values(
        sniffCase{"MixedCaseLetters", "<HtMl>", html}, sniffCase{"LowerCaseDoctype", "<!doctype html>", html},
        sniffCase{"SpaceTerminates", "<h1 class=x>", html},
        sniffCase{"ExactLengthWithTerminator", "<b>", html},
        sniffCase{"LetterAfterTagIsNotHtml", "<h1x>", plain},
        sniffCase{"LineFeedAfterTagIsNotHtml", "<html\n>", plain},
        sniffCase{"TabAfterTagIsNotHtml", "<p\t>", plain}, sniffCase{"TagAtEndIsNotHtml", "<h1", plain},
        sniffCase{"DoctypeSpaceIsExact", "<!DOCTYPE\tHTML>", plain},
        // Non-letters compare exactly: a case-folding mask would take 0x11
        // for "1" and 0x1C for "<".
        sniffCase{"DigitNotCaseFolded", "<h\x11>", binary},
        sniffCase{"AngleNotCaseFolded", "\x1Ch1>", binary},
        sniffCase{"CommentNeedsTerminator", "<!--x-->", plain}, sniffCase{"UnlistedTag", "<span>", plain},
        sniffCase{"LeadingWhitespaceSkipped", "\t\n\x0C\r <html>", html},
        sniffCase{"VerticalTabNotSkipped", "\x0B<html>", binary},
        // The length test counts the skipped bytes; the tag then runs past the end.
        sniffCase{"TagRunsPastEndAfterSkip", "   <b", plain},
        sniffCase{"WhitespaceBeyondWindow", padded("", 600, ' ', "<html>"), plain},
        sniffCase{"ByteOrderMarkBeforeTag", "\xEF\xBB\xBF<html>", plain}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    OtherSignatures, SniffTable,
    testing::Values(
        sniffCase{"Xml", "<?xml version=\"1.0\"?>", xml}, sniffCase{"XmlAfterWhitespace", "\n  <?xml ", xml},
        sniffCase{"XmlIsCaseSensitive", "<?XML version=\"1.0\"?>", plain},
        sniffCase{"Pdf", "%PDF-1.7\n", "application/pdf"},
        sniffCase{"PdfSkipsNoWhitespace", " %PDF-1.7\n", plain},
        sniffCase{"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
        sniffCase{"Utf16BigEndianMark", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        sniffCase{"Utf16LittleEndianMark", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        sniffCase{"Utf8Mark", "\xEF\xBB\xBFhi", plain}, sniffCase{"MarkNeedsFourBytes", "\xFE\xFF", plain},
        sniffCase{"WindowsIcon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
        sniffCase{"WindowsCursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
        sniffCase{"Bmp", "BM6\0\0\0"s, "image/bmp"},
        sniffCase{"TextStartingWithBmIsBmp", "BMW\n", "image/bmp"},
        sniffCase{"Gif87", "GIF87a\x01\0"s, "image/gif"}, sniffCase{"Gif89", "GIF89a\x01\0"s, "image/gif"},
        sniffCase{"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        sniffCase{"Png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        sniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        sniffCase{"Aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
        sniffCase{"Id3", "ID3\x03\0\0\0\0\0\0"s, "audio/mpeg"},
        sniffCase{"Ogg", "OggS\0\x02\0\0"s, "application/ogg"},
        sniffCase{"Midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        sniffCase{"MidiHeaderLengthIsExact", "MThd\0\0\0\x07\0\x01"s, binary},
        sniffCase{"Avi", "RIFF\0\x10\0\0AVI LIST"s, "video/avi"},
        sniffCase{"Wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        sniffCase{"Mp4MajorBrand", ftypBox("\0\0\0\x18"s, "mp42", "isommp42"), "video/mp4"},
        sniffCase{"Mp4CompatibleBrand", ftypBox("\0\0\0\x18"s, "isom", "iso2mp41"), "video/mp4"},
        sniffCase{"Mp4BrandOutsideBox", ftypBox("\0\0\0\x14"s, "isom", "iso2mp41"), binary},
        sniffCase{"Mp4BoxLongerThanBody", ftypBox("\0\0\0\x20"s, "mp42", "isommp42"), binary},
        sniffCase{"Mp4BoxSizeNotMultipleOfFour", ftypBox("\0\0\0\x17"s, "mp42", "isommp4"), binary},
        // The box size is weighed against the examined 512 bytes, not the body.
        sniffCase{"Mp4BoxBeyondWindow", padded(ftypBox("\0\0\x02\x58"s, "mp42", ""), 700, '\0'), binary},
        sniffCase{"Webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm"},
        sniffCase{"WebmPaddedDocType", "\x1A\x45\xDF\xA3\x9F\x42\x82\x86\0\0webm\x42\x87\x81\x04"s,
                  "video/webm"},
        sniffCase{"MatroskaIsNotWebm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87\x81\x04"s, binary},
        sniffCase{"Mp3WithoutId3", mp3Frames, "audio/mpeg"},
        sniffCase{"Mp3SecondFrameMissing", padded("\xFF\xFD\x90\0"s, 300, '\0'), binary},
        // 34 arbitrary bytes then "LP", so a long enough text line is one too.
        sniffCase{"EmbeddedOpenType", "no such item: \"" + std::string(19, 'x') + "LP\"\n",
                  "application/vnd.ms-fontobject"},
        sniffCase{"TrueType", "\0\x01\0\0\0\x0C"s, "font/ttf"},
        sniffCase{"OpenType", "OTTO\0\x0C"s, "font/otf"},
        sniffCase{"FontCollection", "ttcf\0\x01"s, "font/collection"},
        sniffCase{"Woff", "wOFF\0\x01"s, "font/woff"}, sniffCase{"Woff2", "wOF2\0\x01"s, "font/woff2"},
        sniffCase{"Gzip", "\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
        sniffCase{"Zip", "PK\x03\x04\x14\0"s, "application/zip"},
        sniffCase{"Rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
        sniffCase{"WebAssembly", "\0asm\x01\0\0\0"s, "application/wasm"}),
    caseName);

// Where two families could both claim a body, the earlier one wins.
INSTANTIATE_TEST_SUITE_P(FamilyOrder, SniffTable,
                         testing::Values(sniffCase{"HtmlBeforeFont", padded("<html>", 34, ' ', "LP"), html},
                                         sniffCase{"ImageBeforeFont", padded("GIF89a", 34, '\0', "LP"),
                                                   "image/gif"},
                                         sniffCase{"FontBeforeWebAssembly", padded("\0asm"s, 34, '\0', "LP"),
                                                   "application/vnd.ms-fontobject"}),
                         caseName);

// Binary bytes are 00-08, 0B, 0E-1A and 1C-1F; only the first 512 count.
INSTANTIATE_TEST_SUITE_P(
    TextOrBinary, SniffTable,
    testing::Values(
        sniffCase{"EscapeIsText", "a\x1B[0m", plain}, sniffCase{"SubstituteIsBinary", "a\x1A", binary},
        sniffCase{"FormFeedIsText",
                  "a\x0C"
                  "b",
                  plain},
        sniffCase{"VerticalTabIsBinary",
                  "a\x0B"
                  "b",
                  binary},
        sniffCase{"TabAndCarriageReturnAreText", "a\tb\r\n", plain},
        sniffCase{"NulIsBinary", "a\0b"s, binary}, sniffCase{"BackspaceIsBinary", "a\x08", binary},
        sniffCase{"ShiftOutIsBinary", "a\x0E", binary}, sniffCase{"FileSeparatorIsBinary", "a\x1C", binary},
        sniffCase{"UnitSeparatorIsBinary", "a\x1F", binary}, sniffCase{"DeleteIsText", "a\x7F", plain},
        sniffCase{"Utf8IsText", "caf\xC3\xA9\n", plain},
        sniffCase{"ControlByteLastInWindow", padded("", 511, 'a', "\x01"), binary},
        sniffCase{"ControlByteBeyondWindow", padded("", 600, 'a', "\x01"), plain},
        // Nothing to look at has no binary byte; the framing layer
        // does not sniff empty bodies, but the answer is defined.
        sniffCase{"Empty", "", plain}, sniffCase{"OnlyWhitespace", " \r\n\t", plain}),
    caseName);

// The bodies this service itself produces.
INSTANTIATE_TEST_SUITE_P(
    ServiceBodies, SniffTable,
    testing::Values(sniffCase{"Price", "$5.00\n", plain}, sniffCase{"PriceInfinite", "$+Inf\n", plain},
                    sniffCase{"PriceNegativeZero", "$-0.00\n", plain}, sniffCase{"ListPage", listPage, html},
                    sniffCase{"ListPageLongerThanWindow", listPage + std::string(3000, ' '), html},
                    sniffCase{"NoSuchItem", "no such item: \"x\"\n", plain},
                    sniffCase{"NoSuchItemEscaped", "no such item: \"\\x01\"\n", plain},
                    sniffCase{"CreateAnswer", "item: \"hat\", price: \"7.5\"\n", plain},
                    sniffCase{"CreateAnswerEmpty", "item: \"\", price: \"\"\n", plain},
                    sniffCase{"NotFound", "404 page not found\n", plain}),
    caseName);

// The first piece of a body is a view into a larger buffer: bytes after its
// end, here a ">" that would complete the tag, are not part of it.
TEST(SniffBounds, IgnoresBytesAfterThePiece) {
  const std::string buffer = "   <b>";
  EXPECT_EQ(sniffContentType(std::string_view(buffer).substr(0, 5)), plain);
  EXPECT_EQ(sniffContentType(buffer), html);
}

TEST(SniffBounds, TagCutByWindowIsNotHtml) {
  EXPECT_EQ(sniffContentType(padded("", 507, ' ', "<html>")), plain);
  EXPECT_EQ(sniffContentType(padded("", 506, ' ', "<html>")), html);
}

}  // namespace
}  // namespace pricelist::http
