#pragma once
#include <string>
#include <vector>

// An argument vector as the process receives it: the program's name, then args.
class ArgVector {
public:
    explicit ArgVector(const std::vector<std::string>& args) : m_storage{"quarrin-halvorn"}
    {
        m_storage.insert(m_storage.end(), args.begin(), args.end());
        for (auto& s : m_storage)
            m_argv.push_back(s.data());
        m_argv.push_back(nullptr);
    }
    ArgVector(const ArgVector&) = delete;
    ArgVector& operator=(const ArgVector&) = delete;

    int argc() const { return static_cast<int>(m_storage.size()); }
    char** argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_storage;
    std::vector<char*> m_argv;
};
