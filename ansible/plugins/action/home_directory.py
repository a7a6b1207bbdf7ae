# -*- coding: utf-8 -*-
# The action of home_directory: the module talks to the host over the
# network, so it runs on the controller whatever the task's connection is,
# and a task that names no host manages the inventory host it runs for.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        args = dict(self._task.args)
        if not args.get('host'):
            args['host'] = task_vars.get('ansible_host') or task_vars.get('inventory_hostname')
        if self._connection.transport != 'local':
            # On the controller, with the controller's Python, whatever the
            # host's own connection and interpreter are.
            self._connection = self._shared_loader_obj.connection_loader.get(
                'local', self._play_context, None, shell=self._connection._shell)
            task_vars = dict(task_vars, ansible_python_interpreter=task_vars['ansible_playbook_python'])
        result.update(self._execute_module(module_name='cimom.homedir.home_directory', module_args=args,
                                           task_vars=task_vars))
        return result
