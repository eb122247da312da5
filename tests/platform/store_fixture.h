#pragma once
// A private settings store: XDG_CONFIG_HOME points at a fresh directory for each test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

inline const std::string kStoreHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
inline const std::string kStoreKey = "[HKEY_CURRENT_USER\\Software\\Quarrin\\Quarrin Corvane]\r\n";

inline std::string DebugStore(const char* dword)
{
    return kStoreHeader + kStoreKey + "\"Debug\"=dword:" + dword + "\r\n";
}

class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : m_name(name)
    {
        if (const char* v = std::getenv(name))
            m_saved = v;
    }
    ~ScopedEnv()
    {
        if (m_saved)
            setenv(m_name, m_saved->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

class SettingsStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/halvorn-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Open to every user: one test reads the store as another user.
        ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
        setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
        setenv("HOME", "/nonexistent-home", 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string StorePath() const { return m_dir + "/quarrin/registry.reg"; }

    void WriteStore(const std::string& bytes, const std::string& path = {})
    {
        const std::filesystem::path target = path.empty() ? StorePath() : path;
        std::filesystem::create_directories(target.parent_path());
        chmod(target.parent_path().c_str(), 0755);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good());
    }

    std::string m_dir;
    ScopedEnv m_xdg{"XDG_CONFIG_HOME"};
    ScopedEnv m_home{"HOME"};
};
