/*
 * Builds the key that identifies equal work, with NUL separators keeping neighbouring fields
 * apart.
 */
#include "server/tasks/task.h"

namespace tavik::server {

std::string DedupeKey(const Task& task) {
  std::string key;
  key.reserve(task.Kind.size() + task.Folder.size() + task.Path.size() + task.VideoID.size() + 9);
  key.append(task.Kind).push_back('\0');
  key.append(task.Folder).push_back('\0');
  key.append(task.Path).push_back('\0');
  key.append(task.VideoID);
  // The explicit length is needed because the literal starts with a NUL.
  if (task.Force) key.append(std::string_view("\0force", 6));
  return key;
}

}  // namespace tavik::server
