#include <gtest/gtest.h>

#include "export_attachment.h"

namespace {

TEST(Sql, JoinWhereInsertsTheQuotedSchemaEverywhere) {
  EXPECT_EQ(joinWhere("\"Tenant \"\"A\"\"\""),
            " from \"Tenant \"\"A\"\"\".tb_files f join \"Tenant \"\"A\"\"\".tb_allegati a on "
            "(a.guidfile = f.guid) where length(coalesce(a.estensionefile,''))>0 ");
  EXPECT_EQ("select count(*) as record_count " + joinWhere("s"),
            "select count(*) as record_count  from s.tb_files f join s.tb_allegati a on "
            "(a.guidfile = f.guid) where length(coalesce(a.estensionefile,''))>0 ");
}

}  // namespace
