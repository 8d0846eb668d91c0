/*
 * Marks the kept statement busy for this object's life, then finishes its query and frees it on
 * destruction.
 */
#include "PreparedStatement.h"

#include "DataAccess.h"

PreparedStatement::PreparedStatement(const QString &sql) : m_kept(DataAccess::instance()->keptStatement(sql))
{
    m_kept->inUse = true;
}

PreparedStatement::~PreparedStatement()
{
    m_kept->query.finish();
    m_kept->inUse = false;
}
