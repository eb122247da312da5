// The settings store read as the registry: keys, value types, sizes and data.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/core/settings_store.h"
#include "tests/platform/store_fixture.h"

namespace {

const std::string& kHeader = kStoreHeader;
const std::string& kKey = kStoreKey;

TEST_F(SettingsStoreTest, QueryValueReportsTypeSizeAndData)
{
    WriteStore(kHeader + kKey +
               "@=\"default\"\r\n"
               "\"Text\"=\"a\\\"b\\\\c\"\r\n"
               "\"Escaped \\\"Name\\\"\"=dword:00000002\r\n"
               "\"Bin\"=hex:01,02,03,\\\r\n  04,ff\r\n"
               "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
               "\"Nothing\"=hex:\r\n"
               "\"Odd\"=hex(1):01\r\n"
               "\"Umlaut\u00C4\"=dword:00000003\r\n");
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Quarrin\\Quarrin Corvane", KEY_READ), ERROR_SUCCESS);

    DWORD type = 0;
    ULONG size = 0;
    ASSERT_EQ(key.QueryValue(u"TEXT", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 12u);

    std::array<unsigned char, 16> buf;
    buf.fill(0xAA);
    size = 4;
    EXPECT_EQ(key.QueryValue(u"Text", &type, buf.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(buf[0], 0xAA);
    size = sizeof buf;
    ASSERT_EQ(key.QueryValue(u"Text", &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size), std::string("a\0\"\0b\0\\\0c\0\0\0", 12));

    size = sizeof buf;
    ASSERT_EQ(key.QueryValue(nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 16u);
    size = sizeof buf;
    EXPECT_EQ(key.QueryValue(u"", &type, buf.data(), &size), ERROR_SUCCESS);

    size = sizeof buf;
    ASSERT_EQ(key.QueryValue(u"escaped \"NAME\"", &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size), std::string("\x02\0\0\0", 4));

    size = sizeof buf;
    ASSERT_EQ(key.QueryValue(u"Bin", &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size), "\x01\x02\x03\x04\xFF");

    ASSERT_EQ(key.QueryValue(u"Qword", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(size, 8u);
    ASSERT_EQ(key.QueryValue(u"Nothing", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    // A string's type written in hex is the bytes as written, with no terminating zero added.
    size = sizeof buf;
    ASSERT_EQ(key.QueryValue(u"Odd", &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size), "\x01");
    ASSERT_EQ(key.QueryValue(u"umlaut\u00E4", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);

    EXPECT_EQ(key.QueryValue(u"Missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.QueryValue(u"Text", &type, buf.data(), nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.Close(), ERROR_SUCCESS);
    EXPECT_EQ(key.QueryValue(u"Text", &type, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(SettingsStoreTest, OpensKeysThatTheFileNamesOrImplies)
{
    WriteStore(kHeader + kKey);
    CRegKey key;
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Quarrin\\Quarrin Corvane", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"software\\quarrin", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Quarrin\\Quarrin Corvane\\Sub", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Quarrin\\Quarrin Corv", KEY_READ), ERROR_FILE_NOT_FOUND);
}

}  // namespace
