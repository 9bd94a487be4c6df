// The wall server's two data sources, owned by the server object.
#pragma once

#include "server/DataSource/ScreenConfigDataSource.h"
#include "server/DataSource/UserGroupDataSource.h"

namespace wall {

class CDataSourceManager {
public:
    CDataSourceManager() = default;
    virtual ~CDataSourceManager() = default;
    CDataSourceManager(const CDataSourceManager&) = delete;
    CDataSourceManager& operator=(const CDataSourceManager&) = delete;

    CUserGroupDataSource& UserGroups() { return userGroupDataSource; }
    CScreenConfigDataSource& Screens() { return screenConfigDataSource; }

private:
    CUserGroupDataSource userGroupDataSource;
    CScreenConfigDataSource screenConfigDataSource;
};

}  // namespace wall
