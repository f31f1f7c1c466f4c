// TOVU_PEER_FAILURE(text): a fault of the test peer itself (a record it
// cannot encode, a request or reply it cannot decode). It fails the running
// test when the peer is built into the tests (TOVU_PEER_GTEST), and is
// written on standard error by the peer program.
#pragma once

#ifdef TOVU_PEER_GTEST
#include <gtest/gtest.h>
#define TOVU_PEER_FAILURE(text) ADD_FAILURE() << (text)
#else
#include <cstdio>
#include <string>
#define TOVU_PEER_FAILURE(text) std::fprintf(stderr, "%s\n", std::string(text).c_str())
#endif
