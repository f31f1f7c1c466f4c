// EcMaterialSuite: the base of a test fixture whose tests share one
// EcMaterial, made before the suite's first test and removed after its last
// (the openssl command line is slow).
//
//   class CertificateTest : public testsupport::EcMaterialSuite {};
//   TEST_F(CertificateTest, X) { const EcMaterial& m = *material_; ... }
//
// Thread safety: gtest's main thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "support/ec_material.h"

namespace tovu::testsupport {

class EcMaterialSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto m = EcMaterial::Make();
    ASSERT_TRUE(m) << m.error().Message();
    material_ = std::move(*m);
  }
  static void TearDownTestSuite() { material_.reset(); }

  static inline std::unique_ptr<EcMaterial> material_;
};

}  // namespace tovu::testsupport
