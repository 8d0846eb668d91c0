#include "TaskQueue.h"

#include "SyncPaths.h"

TaskQueue::TaskQueue(QObject *parent) : QObject(parent), m_syncPaths(SyncPaths::instance()) {}

void TaskQueue::push(const QString &path)
{
    const QString key = m_syncPaths->toPathKey(path);
    if (m_paths.contains(key))
        m_normal.removeOne(key);
    else
        m_paths.insert(key, path);
    m_normal.append(key);
}

void TaskQueue::prioritize(const QString &path)
{
    m_priority.append(m_syncPaths->toPathKey(path));
}

QString TaskQueue::pop(bool &fromPriority)
{
    while (!m_priority.isEmpty() || !m_normal.isEmpty()) {
        QString key;
        if (!m_priority.isEmpty()) {
            key = m_priority.takeFirst();
            fromPriority = true;
        } else {
            key = m_normal.takeFirst();
            fromPriority = false;
        }
        // A key whose path was already served or cleared is stale.
        const auto it = m_paths.constFind(key);
        if (it == m_paths.constEnd())
            continue;
        const QString path = it.value();
        m_paths.erase(it);
        giveBackRoom();
        // Left behind in either list, the served key would come alive again ahead of its place when the path is queued anew.
        if (fromPriority) {
            m_normal.removeOne(key);
            m_priority.removeAll(key);
        }
        return path;
    }
    return QString();
}

void TaskQueue::giveBackRoom()
{
    // A large batch's room goes back while it drains, so the items the run keeps can take it;
    // shrinking only below a quarter keeps each path's share of the copying constant.
    if (m_normal.capacity() > kKeptRoom && m_normal.size() * 4 < m_normal.capacity())
        m_normal.squeeze();
}

bool TaskQueue::contains(const QString &path) const
{
    return m_paths.contains(m_syncPaths->toPathKey(path));
}

bool TaskQueue::isEmpty() const
{
    return m_paths.isEmpty();
}

void TaskQueue::clear()
{
    m_normal.clear();
    m_paths.clear();
}
