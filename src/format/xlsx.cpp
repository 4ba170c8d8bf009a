/*
 * Turns rows of typed cells into a one-sheet XLSX package. make_xlsx_writer opens the temporary
 * store for the deflated rows and hands it to an XlsxSheet; add_row keeps the first row apart as
 * the header and renders later ones into a buffer that flush passes on once it is large enough.
 * write_cell picks markup and style by the cell's kind and, through measure, notes how wide its
 * column has to be. finish comes last and only once, as it moves the rows away: it flushes, builds
 * the sheet's head and tail from the row count and widths, and packs the parts.
 */
#include "format/xlsx.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "build_settings.hpp"
#include "format/zip_package.hpp"
#include "util/flush_size.hpp"
#include "util/utf8.hpp"

// The workbook is written here whole, part by part: its package parts,
// styles and theme are fixed texts, its document properties and sheet
// name a few lines, and the sheet's rows are ours. The rows are deflated
// as they come (see zip_package.hpp); the sheet's start, which holds its
// extent and column widths, and its end, which holds the autofilter, are
// known only at the end and deflated around them. The package's parts,
// their order and their bytes are those of a constant-memory libxlsxwriter
// workbook, which openpyxl, LibreOffice and Excel read.

namespace tarvik {
namespace {

// The rows whose cells set the column widths, and the widths' bounds.
constexpr std::size_t k_measured_rows = 1000;
// Both bounds count characters and are applied in finish: a column whose longest text has 3
// characters still gets 8, and one with 200 stops at 60.
constexpr std::size_t k_narrowest = 8;
constexpr std::size_t k_widest = 60;
// The most columns a sheet holds.
constexpr std::size_t k_most_columns = 16384;

// The styles of cells, as k_styles numbers them.
constexpr std::string_view k_header_style = " s=\"1\"";
// The numbers index the cellXfs list in k_styles, counted from 0: entry 2 uses number format 164,
// yyyy-mm-dd. Reordering that list changes the look of the cells that name its entries.
constexpr std::string_view k_date_style = " s=\"2\"";
// Entry 3 is format 165, 0.00, which rounds only what is shown; the cell keeps the full value.
constexpr std::string_view k_price_style = " s=\"3\"";
// Entry 4 is format 166; its time of day comes from the fraction that write_cell adds to the
// serial day.
constexpr std::string_view k_moment_style = " s=\"4\"";

// The other parts that finish packs get their types here, by an Override for their path or, as for
// the .rels files, by the Default for their extension. The text starts right after the opening
// parenthesis because an XML declaration has to be the very first thing in its part.
constexpr std::string_view k_content_types = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)xml";
// Leads a reader from the package to the workbook and the two property parts. The targets are
// paths from the package's root and have to match the part names in finish.
constexpr std::string_view k_package_relationships =
    R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/></Relationships>)xml";
// These targets are relative to xl/, where the workbook lies. workbook_part gives its sheet the id
// rId1, so the two have to change together.
constexpr std::string_view k_workbook_relationships =
    R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme/theme1.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)xml";
// Font 1 is the bold one that cellXfs entry 1, the header's, refers to. The custom formats start
// at 164 because lower ids are reserved for built-in formats. Each count attribute has to follow
// the list it describes.
constexpr std::string_view k_styles = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/><numFmt numFmtId="165" formatCode="0.00"/><numFmt numFmtId="166" formatCode="yyyy-mm-dd hh:mm:ss"/></numFmts><fonts count="2"><font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font><font><b/><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="5"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles><dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium9" defaultPivotStyle="PivotStyleLight16"/></styleSheet>)xml";
// k_styles leans on this theme: its fonts take theme colour 1 and the minor font scheme, whose
// Latin typeface is the Calibri also named there.
constexpr std::string_view k_theme = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme"><a:themeElements><a:clrScheme name="Office"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F497D"/></a:dk2><a:lt2><a:srgbClr val="EEECE1"/></a:lt2><a:accent1><a:srgbClr val="4F81BD"/></a:accent1><a:accent2><a:srgbClr val="C0504D"/></a:accent2><a:accent3><a:srgbClr val="9BBB59"/></a:accent3><a:accent4><a:srgbClr val="8064A2"/></a:accent4><a:accent5><a:srgbClr val="4BACC6"/></a:accent5><a:accent6><a:srgbClr val="F79646"/></a:accent6><a:hlink><a:srgbClr val="0000FF"/></a:hlink><a:folHlink><a:srgbClr val="800080"/></a:folHlink></a:clrScheme><a:fontScheme name="Office"><a:majorFont><a:latin typeface="Cambria"/><a:ea typeface=""/><a:cs typeface=""/><a:font script="Jpan" typeface="ＭＳ Ｐゴシック"/><a:font script="Hang" typeface="맑은 고딕"/><a:font script="Hans" typeface="宋体"/><a:font script="Hant" typeface="新細明體"/><a:font script="Arab" typeface="Times New Roman"/><a:font script="Hebr" typeface="Times New Roman"/><a:font script="Thai" typeface="Tahoma"/><a:font script="Ethi" typeface="Nyala"/><a:font script="Beng" typeface="Vrinda"/><a:font script="Gujr" typeface="Shruti"/><a:font script="Khmr" typeface="MoolBoran"/><a:font script="Knda" typeface="Tunga"/><a:font script="Guru" typeface="Raavi"/><a:font script="Cans" typeface="Euphemia"/><a:font script="Cher" typeface="Plantagenet Cherokee"/><a:font script="Yiii" typeface="Microsoft Yi Baiti"/><a:font script="Tibt" typeface="Microsoft Himalaya"/><a:font script="Thaa" typeface="MV Boli"/><a:font script="Deva" typeface="Mangal"/><a:font script="Telu" typeface="Gautami"/><a:font script="Taml" typeface="Latha"/><a:font script="Syrc" typeface="Estrangelo Edessa"/><a:font script="Orya" typeface="Kalinga"/><a:font script="Mlym" typeface="Kartika"/><a:font script="Laoo" typeface="DokChampa"/><a:font script="Sinh" typeface="Iskoola Pota"/><a:font script="Mong" typeface="Mongolian Baiti"/><a:font script="Viet" typeface="Times New Roman"/><a:font script="Uigh" typeface="Microsoft Uighur"/></a:majorFont><a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/><a:font script="Jpan" typeface="ＭＳ Ｐゴシック"/><a:font script="Hang" typeface="맑은 고딕"/><a:font script="Hans" typeface="宋体"/><a:font script="Hant" typeface="新細明體"/><a:font script="Arab" typeface="Arial"/><a:font script="Hebr" typeface="Arial"/><a:font script="Thai" typeface="Tahoma"/><a:font script="Ethi" typeface="Nyala"/><a:font script="Beng" typeface="Vrinda"/><a:font script="Gujr" typeface="Shruti"/><a:font script="Khmr" typeface="DaunPenh"/><a:font script="Knda" typeface="Tunga"/><a:font script="Guru" typeface="Raavi"/><a:font script="Cans" typeface="Euphemia"/><a:font script="Cher" typeface="Plantagenet Cherokee"/><a:font script="Yiii" typeface="Microsoft Yi Baiti"/><a:font script="Tibt" typeface="Microsoft Himalaya"/><a:font script="Thaa" typeface="MV Boli"/><a:font script="Deva" typeface="Mangal"/><a:font script="Telu" typeface="Gautami"/><a:font script="Taml" typeface="Latha"/><a:font script="Syrc" typeface="Estrangelo Edessa"/><a:font script="Orya" typeface="Kalinga"/><a:font script="Mlym" typeface="Kartika"/><a:font script="Laoo" typeface="DokChampa"/><a:font script="Sinh" typeface="Iskoola Pota"/><a:font script="Mong" typeface="Mongolian Baiti"/><a:font script="Viet" typeface="Arial"/><a:font script="Uigh" typeface="Microsoft Uighur"/></a:minorFont></a:fontScheme><a:fmtScheme name="Office"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:gradFill rotWithShape="1"><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="50000"/><a:satMod val="300000"/></a:schemeClr></a:gs><a:gs pos="35000"><a:schemeClr val="phClr"><a:tint val="37000"/><a:satMod val="300000"/></a:schemeClr></a:gs><a:gs pos="100000"><a:schemeClr val="phClr"><a:tint val="15000"/><a:satMod val="350000"/></a:schemeClr></a:gs></a:gsLst><a:lin ang="16200000" scaled="1"/></a:gradFill><a:gradFill rotWithShape="1"><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr"><a:shade val="51000"/><a:satMod val="130000"/></a:schemeClr></a:gs><a:gs pos="80000"><a:schemeClr val="phClr"><a:shade val="93000"/><a:satMod val="130000"/></a:schemeClr></a:gs><a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="94000"/><a:satMod val="135000"/></a:schemeClr></a:gs></a:gsLst><a:lin ang="16200000" scaled="0"/></a:gradFill></a:fillStyleLst><a:lnStyleLst><a:ln w="9525" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"><a:shade val="95000"/><a:satMod val="105000"/></a:schemeClr></a:solidFill><a:prstDash val="solid"/></a:ln><a:ln w="25400" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln><a:ln w="38100" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst><a:outerShdw blurRad="40000" dist="20000" dir="5400000" rotWithShape="0"><a:srgbClr val="000000"><a:alpha val="38000"/></a:srgbClr></a:outerShdw></a:effectLst></a:effectStyle><a:effectStyle><a:effectLst><a:outerShdw blurRad="40000" dist="23000" dir="5400000" rotWithShape="0"><a:srgbClr val="000000"><a:alpha val="35000"/></a:srgbClr></a:outerShdw></a:effectLst></a:effectStyle><a:effectStyle><a:effectLst><a:outerShdw blurRad="40000" dist="23000" dir="5400000" rotWithShape="0"><a:srgbClr val="000000"><a:alpha val="35000"/></a:srgbClr></a:outerShdw></a:effectLst><a:scene3d><a:camera prst="orthographicFront"><a:rot lat="0" lon="0" rev="0"/></a:camera><a:lightRig rig="threePt" dir="t"><a:rot lat="0" lon="0" rev="1200000"/></a:lightRig></a:scene3d><a:sp3d><a:bevelT w="63500" h="25400"/></a:sp3d></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:gradFill rotWithShape="1"><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="40000"/><a:satMod val="350000"/></a:schemeClr></a:gs><a:gs pos="40000"><a:schemeClr val="phClr"><a:tint val="45000"/><a:shade val="99000"/><a:satMod val="350000"/></a:schemeClr></a:gs><a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="20000"/><a:satMod val="255000"/></a:schemeClr></a:gs></a:gsLst><a:path path="circle"><a:fillToRect l="50000" t="-80000" r="50000" b="180000"/></a:path></a:gradFill><a:gradFill rotWithShape="1"><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="80000"/><a:satMod val="300000"/></a:schemeClr></a:gs><a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="30000"/><a:satMod val="200000"/></a:schemeClr></a:gs></a:gsLst><a:path path="circle"><a:fillToRect l="50000" t="50000" r="50000" b="50000"/></a:path></a:gradFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>
)xml";

// For the parts put together at run time; the fixed parts carry their own declaration.
constexpr std::string_view k_xml_declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Breaks off inside the ref attribute, whose value and closing quote finish adds.
constexpr std::string_view k_sheet_start =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><dimension ref=\"";
// Freezes the first row, so the header stays in view while the rows from A2 down scroll. The
// schema wants this block after the dimension and before the column widths.
constexpr std::string_view k_sheet_view =
    "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
    "activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\"/></sheetView></sheetViews>"
    "<sheetFormatPr defaultRowHeight=\"15\"/>";
// Has to come after the autofilter, as the schema fixes the order of elements; it closes the
// element that k_sheet_start opened.
constexpr std::string_view k_sheet_end =
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
    "footer=\"0.3\"/></worksheet>";

// "A", "B", ..., "Z", "AA", ...: the letters of the column at `index`.
std::string column_letters(std::size_t index) {
  std::string letters;
  // The letters are base 26 without a zero, hence n - 1 in each step. For index 27, n is 28: 27 %
  // 26 gives 'B', n becomes 27 / 26 = 1, which puts 'A' in front, and the result is "AB".
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), char('A' + (n - 1) % 26));
  return letters;
}

// "A1:P237", or "A1" for one cell; with `absolute`, "$A$1:$P$237".
std::string cell_range(std::size_t last_row, std::size_t last_column, bool absolute) {
  // Both arguments are indices from 0: (236, 15) becomes P237, the letter from column_letters(15)
  // and the row from 236 + 1. The plain form serves the autofilter, the absolute one the
  // workbook's defined name.
  const std::string mark = absolute ? "$" : "";
  const std::string first = mark + "A" + mark + "1";
  if (last_row == 0 && last_column == 0) return first;
  return first + ":" + mark + column_letters(last_column) + mark + std::to_string(last_row + 1);
}

// Appends `text` with XML's reserved characters escaped (also the double
// quote, for an attribute).
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  // Going byte by byte leaves UTF-8 intact, since the bytes of a longer character are all 0x80 or
  // above and match no test here. The text has to be raw: escaping it twice would show the
  // escapes.
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && attribute) {
      out += "&quot;";
    } else {
      out += c;
    }
  }
}

// The sheet's name as a formula names it: quoted ('it''s') unless it is
// letters, digits, '_' and '.' alone.
std::string formula_sheet_name(std::string_view name) {
  // all_of holds for an empty range, so the emptiness test is what sends an empty name to the
  // quoted form. The cast keeps isalnum's argument in range where char is signed and the byte is
  // 0x80 or above.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
  });
  if (plain) return std::string(name);
  std::string quoted = "'";
  for (const char c : name) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// Appends a number as a spreadsheet stores it: the shortest text that
// reads back as the same value.
void append_number(std::string& out, double value) {
  // The shortest form of a double has at most 24 characters, such as -2.2250738585072014e-308, so
  // it fits and the error code needs no look. to_chars ignores the locale, so the decimal sign is
  // a point, as the file format demands.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The characters a number shows: its shortest form, or two decimals.
std::size_t shown_length(double value, bool price) {
  if (!std::isfinite(value)) return 0;
  // In fixed notation the largest double has 309 digits before the point; with a sign, the point
  // and two decimals that makes 313 characters.
  char buffer[400];
  // 1234.5 counts 7 as a price ("1234.50") and 6 as a plain number.
  const auto result = price
                          ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2)
                          : std::to_chars(buffer, buffer + sizeof buffer, value);
  return static_cast<std::size_t>(result.ptr - buffer);
}

// The day as a spreadsheet's serial number (days since 1899-12-30, with
// the year 1900 counted as a leap year, as spreadsheets do); nothing
// before 1900.
std::optional<long> serial_day(const SheetDate& date) {
  if (date.year < 1900) return std::nullopt;
  using namespace std::chrono;
  // The date has to be a valid one, as those from sheet_date are: the conversion of an impossible
  // month is unspecified.
  const sys_days day{year_month_day{year{date.year}, month{date.month}, std::chrono::day{date.day}}};
  long serial = (day - sys_days{1899y / December / 30d}).count();
  // 1900-01-01 lies 2 days after the base and becomes 1; 1900-02-28 lies 60 after it and becomes
  // 59. Serial 60 stays unused, and 1900-03-01 keeps its 61, from where on no correction is
  // needed.
  if (serial < 61) --serial;  // before the 29 February 1900 that never was
  return serial;
}

// What append_text wrote: the characters shown, and whether the text was
// cut to fit a cell.
struct Appended {
  // Counts code points, not bytes or UTF-16 units, because the column width is taken from it.
  std::size_t characters;
  bool cut;
};

// Appends `text` as the content of a <t> element: XML's reserved
// characters escaped, other control characters as _xHHHH_, invalid UTF-8
// as U+FFFD, and no more than a cell's k_xlsx_longest_text UTF-16 units, a
// character above U+FFFF counting two.
Appended append_text(std::string& out, std::string_view text) {
  // Printable ASCII without reserved characters can be copied in one go, as its bytes, characters
  // and UTF-16 units are equal in number. An underscore rules this out because it may begin
  // something that reads as an escape.
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '&' || c == '<' || c == '>' || c == '_') {
      plain = false;
      break;
    }
  }
  // A plain text that is too long goes on to the loop, which does the cutting.
  if (plain && text.size() <= k_xlsx_longest_text) {
    out += text;
    return {text.size(), false};
  }
  std::size_t count = 0;
  std::size_t units = 0;
  while (!text.empty()) {
    const Utf8Step step = next_utf8(text);
    const std::int32_t code = step.code_point;
    // An invalid sequence has a negative code and so counts one unit, as does the U+FFFD written
    // for it.
    const std::size_t width = code >= 0x10000 ? 2 : 1;
    // Tested before anything of the character is written, so a cut never splits an escape or a
    // surrogate pair. With one unit left, a character that needs two is dropped and the text ends
    // one unit short of the limit.
    if (units + width > k_xlsx_longest_text) return {count, true};
    // Has to precede the control character test, since a negative code is below 0x20 too.
    if (code < 0) {
      out += k_replacement_character;
    } else if (code == '&') {
      out += "&amp;";
    } else if (code == '<') {
      out += "&lt;";
    } else if (code == '>') {
      out += "&gt;";
    } else if ((code < 0x20 && code != '\t' && code != '\n') || code == 0xFFFE || code == 0xFFFF) {
      // XML 1.0 has no place for the codes that get here, except for the carriage return, which a
      // parser would turn into a newline if it stood bare; as _x000D_ it survives.
      char escape[16];
      // Seven characters and the terminator: no code in this branch has more than four hex digits.
      std::snprintf(escape, sizeof escape, "_x%04X_", static_cast<unsigned>(code));
      out += escape;
    } else if (code == '_' && text.size() >= 7 && text[1] == 'x' && text[6] == '_') {
      // "_x0041_" goes out as "_x005F_x0041_", which a reader decodes to the literal text again.
      // The four characters in the middle are not checked for hex digits; an escape that was not
      // needed decodes to the same text.
      out += "_x005F_";  // a literal "_xHHHH_" is not read as an escape
    } else {
      out += text.substr(0, step.length);
    }
    text.remove_prefix(step.length);
    // Whatever was written above, the limit and the count go by the character of the source text,
    // not by the length of its escape.
    units += width;
    ++count;
  }
  return {count, false};
}

// The workbook being written: the header row kept for the sheet's start,
// the rows below it deflated into an unnamed file.
class XlsxSheet final : public SheetWriter {
 public:
  // name_ and title_ are copies, so the views in the options need not outlive this call.
  XlsxSheet(DeflatedEntry rows, const SheetOptions& options)
      : rows_(std::move(rows)),
        name_(options.sheet.name),
        title_(options.sheet.title),
        created_(options.created) {
    // add_row flushes only after a complete row, so the buffer runs past k_flush_size by up to one
    // row; the second half takes that overshoot unless the row is longer still.
    buffer_.reserve(k_flush_size * 2);
  }

  // A row counts even if none of its cells is written, so row numbers keep in step with the calls.
  // Skipped cells need no filler, because each written cell carries its own reference.
  void add_row(std::span<const SheetCell> cells) override {
    if (row_ >= k_sheet_rows) return;  // the caller refuses such a sheet
    if (row_ == 0) {
      write_header(cells);
      ++row_;
      return;
    }
    // Rows are numbered from 1 in the file, so the first row below the header, with row_ at 1, is
    // row 2. start_cell reads this member, so it has to be set before any cell is written.
    row_number_ = std::to_string(row_ + 1);
    buffer_ += "<row r=\"";
    buffer_ += row_number_;
    buffer_ += "\">";
    // No style is passed: texts and numbers fall back to entry 0 of cellXfs, and write_cell picks
    // the style of prices, days and moments itself.
    for (std::size_t column = 0; column < cells.size() && column < k_most_columns; ++column)
      write_cell(buffer_, column, cells[column], {});
    buffer_ += "</row>";
    ++row_;
    if (buffer_.size() >= k_flush_size) flush();
  }

  std::size_t cut_texts() const override { return cut_; }

  std::expected<void, std::string> finish(int fd) override {
    // The rows still in the buffer have to reach rows_ before it is moved below, or the end of the
    // sheet would be lost.
    flush();
    // The maxima here and below keep the subtractions of 1 from wrapping around: a sheet that got
    // no rows is treated as one cell, and its range is "A1".
    const std::size_t columns = std::max<std::size_t>(widths_.size(), 1);
    const std::size_t last_row = std::max<std::size_t>(row_, 1) - 1;
    const std::string range = cell_range(last_row, columns - 1, false);

    std::string head(k_xml_declaration);
    head += k_sheet_start;
    // The extent names both corners even for a single cell, "A1:A1", where cell_range would give
    // "A1".
    head += "A1:" + column_letters(columns - 1) + std::to_string(last_row + 1);
    head += "\"/>";
    head += k_sheet_view;
    // The schema allows no cols element without an entry, so it is left out when no column was
    // measured.
    if (!widths_.empty()) {
      head += "<cols>";
      for (std::size_t column = 0; column < widths_.size(); ++column) {
        // This element counts columns from 1, and min equals max because each column gets an entry
        // of its own.
        const std::string number = std::to_string(column + 1);
        const std::size_t width = std::clamp(widths_[column], k_narrowest, k_widest);
        // As wide as that many characters of the default font, with its padding.
        char shown[32];
        // A longest cell of 25 characters gives 25.7109375. The fraction is 91/128, exact in
        // binary, so the text comes out without rounding noise.
        std::snprintf(shown, sizeof shown, "%.16g", static_cast<double>(width) + 0.7109375);
        head +=
            "<col min=\"" + number + "\" max=\"" + number + "\" width=\"" + shown + "\" customWidth=\"1\"/>";
      }
      head += "</cols>";
    }
    head += "<sheetData>";
    // The header travels in the head, not in rows_, and so lands right before the first deflated
    // row.
    head += header_;
    const std::string tail = "</sheetData><autoFilter ref=\"" + range + "\"/>" + std::string(k_sheet_end);

    // These are named locals so that their texts live until write_zip_package has returned, as do
    // head and tail.
    const std::string workbook = workbook_part(last_row, columns - 1);
    const std::string core = core_part();
    const std::string app = app_part();
    const ZipPart before[] = {{"[Content_Types].xml", k_content_types},
                              {"_rels/.rels", k_package_relationships},
                              {"xl/_rels/workbook.xml.rels", k_workbook_relationships}};
    const ZipPart after[] = {{"xl/workbook.xml", workbook},
                             {"xl/theme/theme1.xml", k_theme},
                             {"xl/styles.xml", k_styles},
                             {"docProps/core.xml", core},
                             {"docProps/app.xml", app}};
    // After this move neither add_row nor a second finish may follow.
    return write_zip_package(fd, before, {"xl/worksheets/sheet1.xml", head, std::move(rows_), tail}, after);
  }

 private:
  void measure(std::size_t column, std::size_t length) {
    // add_row raises row_ only after the row's cells are written, so row_ is the current row's
    // index here: the header and the 999 rows after it are measured.
    if (row_ >= k_measured_rows) return;
    // Columns passed over on the way start at 0, which finish lifts to k_narrowest.
    if (widths_.size() <= column) widths_.resize(column + 1, 0);
    widths_[column] = std::max(widths_[column], length);
  }

  // Works out the letters once for each column and reuses them in later rows. The reference holds
  // only until a call for a new column grows the vector, so it should be used at once, as
  // start_cell does.
  const std::string& letters(std::size_t column) {
    while (columns_.size() <= column) columns_.push_back(column_letters(columns_.size()));
    return columns_[column];
  }

  // The header, its texts in bold.
  void write_header(std::span<const SheetCell> cells) {
    // write_cell needs the row number here as well, and this row does not pass the line in add_row
    // that sets it.
    row_number_ = "1";
    std::string cells_xml;
    for (std::size_t column = 0; column < cells.size() && column < k_most_columns; ++column) {
      // Cells of other kinds are left out, but the column index still moves on, so the texts after
      // them keep their places.
      const auto* text = std::get_if<std::string_view>(&cells[column]);
      if (text != nullptr) write_cell(cells_xml, column, *text, k_header_style);
    }
    // Without any text header_ stays empty and the sheet has no row 1 element, though the row is
    // still counted.
    if (!cells_xml.empty()) header_ = "<row r=\"1\">" + cells_xml + "</row>";
  }

  // `style` and `type` are ready-made attributes with a leading space, or empty. Column 2 in row 5
  // gets the reference C5. The element is left open for the caller, so a check that may skip the
  // cell has to come before this call.
  void start_cell(std::string& out, std::size_t column, std::string_view style, std::string_view type) {
    out += "<c r=\"";
    out += letters(column);
    out += row_number_;
    out += '"';
    out += style;
    out += type;
    out += '>';
  }

  // SheetEmpty matches no branch and so writes nothing. `style` applies to texts and numbers
  // alone; prices, days and moments use their own, as their number format makes the stored value
  // readable.
  void write_cell(std::string& out, std::size_t column, const SheetCell& cell, std::string_view style) {
    if (const auto* text = std::get_if<std::string_view>(&cell)) {
      // This also guards front() and back() below, which are undefined on an empty view.
      if (text->empty()) return;
      // Without the attribute chosen by this flag a reader may drop white space at either end of
      // the text.
      const bool spaced = std::isspace(static_cast<unsigned char>(text->front())) != 0 ||
                          std::isspace(static_cast<unsigned char>(text->back())) != 0;
      // The text is stored in the cell itself, not in a shared string table, so nothing of it has
      // to be held in memory until finish.
      start_cell(out, column, style, " t=\"inlineStr\"");
      out += spaced ? "<is><t xml:space=\"preserve\">" : "<is><t>";
      const Appended appended = append_text(out, *text);
      if (appended.cut) ++cut_;
      // Measured after writing, because only append_text knows the count; a cut text counts with
      // the length it was cut to.
      measure(column, appended.characters);
      out += "</t></is></c>";
    } else if (const auto* number = std::get_if<double>(&cell)) {
      // Infinity and NaN cannot be stored as a cell's number, so the cell is left out.
      if (!std::isfinite(*number)) return;
      measure(column, shown_length(*number, false));
      start_cell(out, column, style, "");
      out += "<v>";
      append_number(out, *number);
      out += "</v></c>";
    } else if (const auto* amount = std::get_if<SheetPrice>(&cell)) {
      if (!std::isfinite(amount->value)) return;
      // The width goes by the two decimals shown, the value below by the shortest exact form: 2.5
      // counts 4 characters but is stored as 2.5.
      measure(column, shown_length(amount->value, true));
      start_cell(out, column, k_price_style, "");
      out += "<v>";
      append_number(out, amount->value);
      out += "</v></c>";
    } else if (const auto* moment = std::get_if<SheetDateTime>(&cell)) {
      const auto serial = serial_day(moment->date);
      // A moment before 1900 leaves its cell out, while a day that early is written as text
      // further down.
      if (!serial) return;
      // The length of yyyy-mm-dd hh:mm:ss, as k_moment_style shows it.
      measure(column, 19);
      start_cell(out, column, k_moment_style, "");
      out += "<v>";
      // The time becomes a fraction of a day: 2024-01-01 06:00:00 has serial day 45292 and 21600
      // seconds, 21600 / 86400 is 0.25, and the cell holds 45292.25.
      const double seconds = moment->hour * 3600.0 + moment->minute * 60.0 + moment->second;
      append_number(out, static_cast<double>(*serial) + seconds / 86400.0);
      out += "</v></c>";
    } else if (const auto* day = std::get_if<SheetDate>(&cell)) {
      const auto serial = serial_day(*day);
      // A day before 1900 has no serial number and goes out as text, such as "1899-12-31". The
      // nested call gets a string_view and so takes the text branch, without going deeper; `shown`
      // outlives it.
      if (!serial) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%04d-%02u-%02u", day->year, day->month, day->day);
        write_cell(out, column, SheetCell(std::string_view(shown)), style);
        return;
      }
      // The length of yyyy-mm-dd, the format behind k_date_style.
      measure(column, 10);
      start_cell(out, column, k_date_style, "");
      out += "<v>";
      out += std::to_string(*serial);
      out += "</v></c>";
    }
  }

  // Deflates what the buffer holds into the rows' file.
  void flush() {
    rows_.write(buffer_);
    buffer_.clear();
  }

  // Takes the indices that finish also builds the autofilter's range from, so the hidden filter
  // name and the autofilter cover the same cells.
  std::string workbook_part(std::size_t last_row, std::size_t last_column) const {
    std::string xml(k_xml_declaration);
    xml +=
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><fileVersion "
        "appName=\"xl\" lastEdited=\"4\" lowestEdited=\"4\" rupBuild=\"4505\"/><workbookPr "
        "defaultThemeVersion=\"124226\"/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" "
        "windowWidth=\"16095\" windowHeight=\"9660\"/></bookViews><sheets><sheet name=\"";
    // The name stands between double quotes here, so those have to be escaped too.
    append_escaped(xml, name_, true);
    // localSheetId counts sheets from 0 and sheetId from 1; both mean the one sheet.
    xml +=
        "\" sheetId=\"1\" r:id=\"rId1\"/></sheets><definedNames><definedName name=\"_xlnm._FilterDatabase\" "
        "localSheetId=\"0\" hidden=\"1\">";
    // The name is quoted for the formula first and the whole then escaped for XML. A sheet "Q1
    // sales" of 237 rows and 16 columns gives 'Q1 sales'!$A$1:$P$237.
    append_escaped(xml, formula_sheet_name(name_) + "!" + cell_range(last_row, last_column, true), false);
    xml += "</definedName></definedNames><calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>";
    return xml;
  }

  std::string core_part() const {
    // Options that leave `created` at its default give the clock's epoch, 1970-01-01T00:00:00Z.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(created_);
    // gmtime_r fills this local struct, not a buffer shared between threads, and it converts to
    // UTC, which the Z in the format below promises.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char moment[32];
    std::strftime(moment, sizeof moment, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string creator = "tarvik " + std::string(build::version);
    std::string xml(k_xml_declaration);
    xml +=
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    if (!title_.empty()) {
      xml += "<dc:title>";
      append_escaped(xml, title_, false);
      xml += "</dc:title>";
    }
    // Both dates take the moment from the options and not the current time, so the same options
    // give the same text in one build.
    xml += "<dc:creator>" + creator + "</dc:creator><cp:lastModifiedBy>" + creator +
           "</cp:lastModifiedBy><dcterms:created xsi:type=\"dcterms:W3CDTF\">" + moment +
           "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + moment +
           "</dcterms:modified></cp:coreProperties>";
    return xml;
  }

  std::string app_part() const {
    std::string xml(k_xml_declaration);
    xml +=
        "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
        "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"><Application>"
        "Microsoft Excel</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop><HeadingPairs>"
        "<vt:vector size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets</vt:lpstr></vt:variant>"
        "<vt:variant><vt:i4>1</vt:i4></vt:variant></vt:vector></HeadingPairs><TitlesOfParts><vt:vector "
        "size=\"1\" baseType=\"lpstr\"><vt:lpstr>";
    // This is element content, so double quotes may stay. The counts of 1 in the text before it
    // belong to this single name and would have to grow with more sheets.
    append_escaped(xml, name_, false);
    xml +=
        "</vt:lpstr></vt:vector></TitlesOfParts><Company></Company><LinksUpToDate>false</LinksUpToDate>"
        "<SharedDoc>false</SharedDoc><HyperlinksChanged>false</HyperlinksChanged><AppVersion>12.0000"
        "</AppVersion></Properties>";
    return xml;
  }

  // Filled by flush and given away by finish.
  DeflatedEntry rows_;
  std::string name_;
  std::string title_;
  std::chrono::system_clock::time_point created_;
  std::size_t row_ = 0;               // the next row's index
  std::vector<std::size_t> widths_;   // the longest cell of each column so far
  std::vector<std::string> columns_;  // the letters of each column so far
  std::size_t cut_ = 0;               // texts cut to fit a cell
  std::string header_;                // the header row's XML
  // The current row's number as text, formatted once per row and shared by its cells.
  std::string row_number_;
  // Rows rendered but not yet handed to rows_.
  std::string buffer_;
};

}  // namespace

// The store is created before the sheet object, so a failure there is reported at once and an
// XlsxSheet never exists without its store.
std::expected<std::unique_ptr<SheetWriter>, std::string> make_xlsx_writer(const SheetOptions& options) {
  auto rows = DeflatedEntry::create(options.temp_dir);
  if (!rows) return std::unexpected(rows.error());
  return std::make_unique<XlsxSheet>(std::move(*rows), options);
}

}  // namespace tarvik
