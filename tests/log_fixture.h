// Builds log bytes record by record with the writer's own header encoder, for
// tests that damage files or feed them to the reader and the tool.
#pragma once

#include "binlog_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vyrtest {

struct LogBuilder {
    std::vector<uint8_t> bytes;
    std::vector<size_t> offsets; // where each record starts
    std::vector<size_t> lengths;

    LogBuilder &add(unsigned type, const std::string &desc, const std::string &data, uint64_t mono = 1000,
                    uint64_t utc = 1700000000000ULL)
    {
        blog_head h;
        blog_head_fill(&h, type, static_cast<uint32_t>(desc.size()), static_cast<uint32_t>(data.size()), mono, utc);
        offsets.push_back(bytes.size());
        const auto *hp = reinterpret_cast<const uint8_t *>(&h);
        bytes.insert(bytes.end(), hp, hp + sizeof h);
        bytes.insert(bytes.end(), desc.begin(), desc.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.resize(bytes.size() + blog_pad_len(static_cast<uint32_t>(desc.size()), static_cast<uint32_t>(data.size())), 0);
        lengths.push_back(bytes.size() - offsets.back());
        return *this;
    }
};

} // namespace vyrtest
