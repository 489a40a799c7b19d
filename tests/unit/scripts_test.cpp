#include <gtest/gtest.h>

#include "scripts.h"
#include "text.h"

namespace quillmere {
namespace {

TEST(SingleQuoted, DoublesEverySingleQuoteCharacter) {
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(C:\Users\demo\x.exe)", R"('C:\Users\demo\x.exe')"},
        {"a'b", "'a''b'"},
        {"a\xE2\x80\x99" "b", "'a\xE2\x80\x99\xE2\x80\x99" "b'"},  // U+2019
        {"\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
        {"$x \"y\" `z` \xE2\x80\x9C", "'$x \"y\" `z` \xE2\x80\x9C'"},  // double quotes pass
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(singleQuoted(c.in), c.out);
}

TEST(Scripts, WorkedExample) {
    const std::string copy = R"(C:\Users\demo\AppData\Local\QuillmerePC\Quillmere-PC-Connect.exe)";
    const std::string folder = R"(C:\Users\demo\AppData\Local\QuillmerePC)";
    EXPECT_EQ(elevatedSetupScript(copy, "S-1-5-21-100-200-300-1001"),
              "$ErrorActionPreference='Stop';$p=Start-Process -FilePath "
              R"('C:\Users\demo\AppData\Local\QuillmerePC\Quillmere-PC-Connect.exe')"
              " -ArgumentList '-setup S-1-5-21-100-200-300-1001' -Verb RunAs -Wait -PassThru;exit "
              "$p.ExitCode");
    EXPECT_EQ(shortcutScript(copy, folder),
              "$ErrorActionPreference='Stop';$w=New-Object -ComObject WScript.Shell;"
              "$p=[Environment]::GetFolderPath('Desktop');$s=$w.CreateShortcut((Join-Path $p "
              "'퀼미어 PC 연결.lnk'));$s.TargetPath="
              R"('C:\Users\demo\AppData\Local\QuillmerePC\Quillmere-PC-Connect.exe')"
              R"(;$s.WorkingDirectory='C:\Users\demo\AppData\Local\QuillmerePC';$s.Save())");
    const std::string apostrophe = elevatedSetupScript(
        R"(C:\Users\a'b\AppData\Local\QuillmerePC\Quillmere-PC-Connect.exe)", "S-1-5-21-1");
    EXPECT_NE(apostrophe.find(R"('C:\Users\a''b\AppData\Local\QuillmerePC\Quillmere-PC-Connect.exe')"),
              std::string::npos);
}

TEST(EncodedCommand, Utf16LittleEndianBase64) {
    EXPECT_EQ(utf16le("abc"), std::string("a\0b\0c\0", 6));
    EXPECT_EQ(encodedCommand("abc"), "YQBiAGMA");
    EXPECT_EQ(utf16le("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));  // surrogate pair
    EXPECT_EQ(utf16le("\xED\x95\x9C"), std::string("\x5C\xD5", 2));
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out);
}

}  // namespace
}  // namespace quillmere
